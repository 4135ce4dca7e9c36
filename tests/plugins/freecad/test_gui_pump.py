# The FreeCAD module's GUI-thread pump on a real Qt event loop (the system
# Python's PySide2 QtCore, as FreeCAD 0.20 of Debian ships it): relayed work
# runs on the main thread only; a blocked main thread makes the call fail
# without the work ever running elsewhere; a job that overruns its wait is
# reported, not answered with null. The module's waits are shortened where
# they are the subject and lengthened where a loaded machine could outlast them.

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fc_support  # noqa: E402

from PySide2 import QtCore  # noqa: E402

app = QtCore.QCoreApplication.instance() or QtCore.QCoreApplication([])
bridge, TOKEN = fc_support.load_module()


def run_loop_until(worker, block_main_s=0.0, linger_s=0.3):
    """Runs worker on a thread while the main thread runs the Qt loop (first
    blocked for block_main_s); returns once the worker ended and linger_s passed."""
    outcome = {}

    def body():
        try:
            outcome["value"] = worker()
        except BaseException as exc:
            outcome["error"] = exc
        outcome["ended"] = time.monotonic()

    thread = threading.Thread(target=body, daemon=True)

    def poll():
        if not thread.is_alive() and time.monotonic() - outcome.get("ended", 0) >= linger_s:
            app.quit()

    timer = QtCore.QTimer()
    timer.setInterval(10)
    timer.timeout.connect(poll)
    timer.start()

    def begin():
        thread.start()
        if block_main_s:
            # The main thread is busy (a modal dialog, a long recompute) until
            # the call has ended (block_main_s at most).
            thread.join(block_main_s)

    QtCore.QTimer.singleShot(0, begin)
    app.exec_()
    timer.stop()
    return outcome


class GuiPump(unittest.TestCase):
    def setUp(self):
        self.client = bridge.TesvoFreeCadBridgeClient("127.0.0.1", 1)
        self.client._setup_gui_pump()
        self.assertTrue(self.client._gui_pump_active)
        self.assertEqual(self.client._gui_timer.interval(), 25)
        self.client.GUI_START_TIMEOUT_S = 60.0  # the pump of a loaded machine may be late

    def tearDown(self):
        self.client._gui_timer.stop()

    def test_jobs_run_on_the_main_thread(self):
        runs = []

        def job():
            runs.append(threading.current_thread() is threading.main_thread())
            return 42

        def failing():
            runs.append(threading.current_thread() is threading.main_thread())
            raise ValueError("job failed")

        outcome = run_loop_until(lambda: self.client._run_on_gui_thread(job))
        self.assertEqual(outcome.get("value"), 42)
        outcome = run_loop_until(lambda: self.client._run_on_gui_thread(failing))
        self.assertEqual(str(outcome.get("error")), "job failed")
        # A SystemExit of a job is the call's failure; it never reaches the Qt loop.
        outcome = run_loop_until(lambda: self.client._run_on_gui_thread(lambda: sys.exit(3)))
        self.assertIsInstance(outcome.get("error"), SystemExit)
        self.assertEqual(runs, [True, True])
        # On the main thread itself the job runs directly.
        self.assertEqual(self.client._run_on_gui_thread(job), 42)

    def test_blocked_main_thread_runs_nothing_elsewhere(self):
        self.assertEqual(bridge.TesvoFreeCadBridgeClient.GUI_START_TIMEOUT_S, 5.0)
        self.client.GUI_START_TIMEOUT_S = 1.0
        runs = []
        started = time.monotonic()
        outcome = run_loop_until(lambda: self.client._run_on_gui_thread(lambda: runs.append(1)),
                                 block_main_s=60.0, linger_s=0.5)
        self.assertEqual(str(outcome.get("error")), "FreeCAD GUI is busy; the request was not run")
        self.assertGreaterEqual(outcome["ended"] - started, 1.0)
        self.assertEqual(runs, [])  # withdrawn: the pump skipped it once the main thread was free

    def test_overrunning_job_is_reported(self):
        self.assertEqual(bridge.TesvoFreeCadBridgeClient.GUI_FINISH_TIMEOUT_S, 15.0)
        self.client.GUI_FINISH_TIMEOUT_S = 0.5
        runs = []
        gave_up = threading.Event()

        def slow():
            runs.append(threading.current_thread() is threading.main_thread())
            gave_up.wait(60)  # runs on until the caller has given up on it
            runs.append("finished")
            return 1

        def call():
            try:
                return self.client._run_on_gui_thread(slow)
            finally:
                gave_up.set()

        started = time.monotonic()
        outcome = run_loop_until(call, linger_s=0.1)
        self.assertEqual(str(outcome.get("error")),
                         "FreeCAD did not finish the request within 0.5 s; it is still running")
        self.assertGreaterEqual(outcome["ended"] - started, 0.5)
        # The loop only got back once the job was done: it ran once, on the main thread.
        self.assertEqual(runs, [True, "finished"])

    def test_relayed_call_runs_on_the_main_thread(self):
        relay = fc_support.FakeRelay(TOKEN)
        self.client._port = relay.port
        threads = []
        # The active document is read on the GUI thread only, also for the
        # connection thread's registration and status messages.
        readers = []
        original_reader = bridge._get_active_document_name

        def reader():
            readers.append(threading.current_thread() is threading.main_thread())
            return "Doc"

        bridge._get_active_document_name = reader
        self.addCleanup(setattr, bridge, "_get_active_document_name", original_reader)
        self.client._drain_gui_queue()  # one tick of the pump sees the document
        original = self.client._assemble_joint_live

        def recording(args):
            threads.append(threading.current_thread() is threading.main_thread())
            return original(args)

        self.client._assemble_joint_live = recording
        self.client._running = True
        self.client._thread = threading.Thread(target=self.client._run_loop, daemon=True)
        self.client._thread.start()

        def remote():
            if relay.wait_registered(timeout=30) is None:
                raise AssertionError("no registration")
            return relay.call("freecad_assemble_joint", {"obstacle_angle_deg": 0})

        outcome = run_loop_until(remote)
        self.client._running = False
        relay.close()
        self.assertIn("value", outcome, outcome.get("error"))
        self.assertEqual(outcome["value"]["result"]["first_collision_angle_deg"], -10.0)
        self.assertEqual(threads, [True])
        self.assertEqual(relay.wait_registered()["params"]["active_document"], "Doc")
        self.assertTrue(readers)
        self.assertTrue(all(readers))


    def test_base_exceptions_end_only_their_call(self):
        # A script may raise what is no Exception (KeyboardInterrupt, SystemExit,
        # GeneratorExit): the call gets -32000 with its text and the client keeps
        # serving, with the GUI pump and without it.
        raised = [KeyboardInterrupt(), SystemExit("bye"), GeneratorExit()]
        expected = ["KeyboardInterrupt", "bye", "GeneratorExit"]
        original = self.client._assemble_joint_live

        def raising(args):
            if args.get("raise") is not None:
                raise raised[args["raise"]]
            return original(args)

        self.client._assemble_joint_live = raising
        for pump in (True, False):
            with self.subTest(pump=pump):
                relay = fc_support.FakeRelay(TOKEN)
                self.client._port = relay.port
                self.client._gui_pump_active = pump
                self.client._running = True
                self.client._thread = threading.Thread(target=self.client._run_loop, daemon=True)
                self.client._thread.start()

                def remote():
                    if relay.wait_registered(timeout=30) is None:
                        raise AssertionError("no registration")
                    replies = [relay.call("freecad_assemble_joint", {"raise": k}, timeout=20) for k in range(len(raised))]
                    replies.append(relay.call("freecad_assemble_joint", {"obstacle_angle_deg": 0}))
                    return replies

                outcome = run_loop_until(remote)
                self.client._running = False
                relay.close()
                self.client._thread.join(30)
                self.assertIn("value", outcome, outcome.get("error"))
                replies = outcome["value"]
                for reply, text in zip(replies, expected):
                    self.assertEqual(reply.get("error"), {"code": -32000, "message": text})
                self.assertEqual(replies[-1]["result"]["first_collision_angle_deg"], -10.0)
                self.assertEqual(len(relay.accept_times), 1)  # served on the same connection


class Formatting(unittest.TestCase):
    def test_seconds(self):
        self.assertEqual(bridge._format_seconds(15.0), "15")
        self.assertEqual(bridge._format_seconds(0.5), "0.5")


fc_support.run_tests(globals())
