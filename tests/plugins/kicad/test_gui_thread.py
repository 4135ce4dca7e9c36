"""GUI-thread jobs of the KiCad plugin with a real wx application (run under
xvfb-run): pcbnew work runs on the main thread, and a job the connection
thread has given up on never runs."""

import os
import sys
import threading
import unittest

import plugin_support as support

import wx  # noqa: E402  (after plugin_support set HOME)

PLUGIN = support.load_plugin()


class GuiThreadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.app = wx.App(False)
        except SystemError:
            # wxGTK's start on a fresh Xvfb fails now and then on a heavily
            # loaded machine, and a process cannot try it twice. These tests
            # are about the plugin's jobs, not wx's start: run again, twice
            # at most.
            attempt = int(os.environ.get("TESVO_WX_START_ATTEMPT", "1"))
            if attempt >= 3:
                raise
            os.environ["TESVO_WX_START_ATTEMPT"] = str(attempt + 1)
            sys.stderr.write("wx did not start (attempt %d); running the tests again\n" % attempt)
            sys.stderr.flush()
            with open("/proc/self/cmdline", "rb") as handle:
                argv = [part.decode() for part in handle.read().split(b"\0") if part]
            os.execv(sys.executable, [sys.executable] + argv[1:])

    def setUp(self):
        self.assertIsNotNone(wx.GetApp())
        self.client = PLUGIN.KiCadTesvoBridgeClient()

    def run_from_connection_thread(self, fn, pump):
        """Runs the plugin's GUI-thread call on a worker thread, as the
        connection thread does; the main thread pumps events only when asked."""
        outcome = {}
        worker = threading.Thread(target=lambda: outcome.setdefault("result", self.client._run_on_gui_thread(fn)))
        worker.start()
        if pump:
            while worker.is_alive():
                self.flush_events()
                worker.join(0.01)
        worker.join(30)
        self.assertFalse(worker.is_alive())
        return outcome["result"]

    def flush_events(self):
        self.app.ProcessPendingEvents()
        wx.Yield()

    def test_job_runs_on_the_main_thread(self):
        threads = []

        def job():
            threads.append(threading.current_thread())
            return {"ok": True, "value": 7}

        self.assertEqual(self.run_from_connection_thread(job, pump=True), {"ok": True, "value": 7})
        self.assertEqual(threads, [threading.main_thread()])

    def test_failing_job_is_a_result(self):
        def job():
            raise RuntimeError("board is locked")

        self.assertEqual(self.run_from_connection_thread(job, pump=True),
                         {"ok": False, "error": "board is locked", "live_gui": True})

    def test_abandoned_job_never_runs(self):
        PLUGIN._GUI_WAIT_S = 0.3
        try:
            ran = []
            # The GUI thread is busy (not pumping) for longer than the wait.
            result = self.run_from_connection_thread(lambda: ran.append(1) or {"ok": True}, pump=False)
        finally:
            PLUGIN._GUI_WAIT_S = 15.0
        self.assertEqual(result, {"ok": False, "live_gui": True,
                                  "error": "KiCad GUI did not finish the request within 0.3 s"})
        # When the GUI thread gets to the posted job, it is skipped.
        self.flush_events()
        self.assertEqual(ran, [])

    def test_default_wait_is_fifteen_seconds(self):
        self.assertEqual(PLUGIN._GUI_WAIT_S, 15.0)
        self.assertEqual("KiCad GUI did not finish the request within %s s" % PLUGIN._seconds_text(PLUGIN._GUI_WAIT_S),
                         "KiCad GUI did not finish the request within 15 s")


if __name__ == "__main__":
    unittest.main()
