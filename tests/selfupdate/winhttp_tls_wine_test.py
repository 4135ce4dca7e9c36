#!/usr/bin/env python3
"""The WinHTTP transport against real loopback HTTPS servers, under wine.

Arguments: <selfupdate_winhttp_tls_tests.exe> <run-wine.sh> <scratch folder>.
Makes a throwaway certificate authority (and a second one nobody trusts),
starts the loopback servers of the Linux transport tests (trusted HTTPS,
untrusted HTTPS, plain HTTP) and runs the test program in a wine prefix of its
own: a copy of TESVO_WINEPREFIX (the stage's prefix) whose drive C shares the
files by hard links and whose registry is copied. A first run of the program
adds the authority to that prefix's user ROOT store; the stage's prefix and
the system's store never see it. The prefix and its wine server go at the end."""
import os
import shutil
import subprocess
import sys
import time

EXE, RUN_WINE, SCRATCH = sys.argv[1:4]
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "https_test_server.py")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine_prefix  # noqa: E402


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_authority(folder, name):
    # RSA, not ECDSA: wine 8's certificate chain check refuses an ECDSA
    # signature whose r or s is shorter than the curve's 32 bytes (about one
    # signature in a hundred), and the test then fails for one unlucky key.
    rsa = ["-newkey", "rsa:2048", "-nodes"]
    run(["openssl", "req", "-x509", *rsa, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=" + name,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cwd=folder)
    run(["openssl", "req", *rsa, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], cwd=folder)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"], cwd=folder)
    run(["openssl", "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der"], cwd=folder)


def start_server(root, folder=None):
    args = [sys.executable, SERVER, root]
    if folder:
        args += [os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")]
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    port = child.stdout.readline().decode().strip()
    if not port.isdigit():
        child.kill()
        raise RuntimeError("the test server did not start")
    return child, port


def win(path):
    return "Z:" + path.replace("/", "\\")


shutil.rmtree(SCRATCH, ignore_errors=True)
trusted_dir = os.path.join(SCRATCH, "trusted")
other_dir = os.path.join(SCRATCH, "other")
files = os.path.join(SCRATCH, "files")
prefix = os.path.join(SCRATCH, "prefix")
for d in (trusted_dir, other_dir, files):
    os.makedirs(d)
make_authority(trusted_dir, "tesvo-wine-test-ca")
make_authority(other_dir, "tesvo-untrusted-test-ca")
wine_prefix.private_prefix(prefix, os.environ.get("TESVO_WINEPREFIX", ""))

record = os.path.join(SCRATCH, "starts.txt")


def check_update_ended(path):
    """After the program ended: the setup program ran with the catalog's
    switches split as its own, the updated program started again after each
    installation and found its read-only backup gone."""
    app = os.path.join(SCRATCH, "run 100% (x) ^! \u00e9", "app")
    lines = []
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = [l.rstrip("\n").split("\t") for l in f if l.endswith("\n")]
            if len(lines) >= 3:
                break
        time.sleep(0.1)
    relaunched = [l for l in lines if l[0].endswith("\\app\\tesvo.exe")]
    setup = [l for l in lines if l[0].endswith("\\selfupdate\\tesvo\\tesvo-new.exe")]
    ok = (len(lines) == 3 and len(relaunched) == 2 and len(setup) == 1 and
          all(l[1:] == ["no-backup", "relaunched %PATH% & (x)"] for l in relaunched) and
          setup[0][2:] == ["/DIR=C:\\Program Files\\tesvo", "100%", "!x!"] and
          os.listdir(app) == ["tesvo.exe"])
    if not ok:
        print("after the update: %r, the program's folder: %r" % (lines, os.listdir(app)), flush=True)
    return 0 if ok else 1


servers = []
code = 1
env = dict(os.environ)
try:
    # One lasting wine server for both runs of the program.
    wine_prefix.start(prefix, RUN_WINE)
    https, https_port = start_server(files, trusted_dir)
    servers.append(https)
    other, other_port = start_server(files, other_dir)
    servers.append(other)
    plain, plain_port = start_server(files)
    servers.append(plain)
    env.update({"TESVO_WINEPREFIX": prefix, "TESVO_TLS_PRIVATE_PREFIX": "1", "TESVO_TLS_PORT": https_port,
                "TESVO_TLS_UNTRUSTED_PORT": other_port, "TESVO_TLS_PLAIN_PORT": plain_port,
                "TESVO_TLS_CA": win(os.path.join(trusted_dir, "ca.der")), "TESVO_TLS_FILES": win(files), "TESVO_TLS_RECORD": win(record)})
    code = subprocess.run([RUN_WINE, EXE, "--trust-test-authority"], env=env, stdin=subprocess.DEVNULL,
                          timeout=120).returncode
    if code == 0:
        code = subprocess.run([RUN_WINE, EXE], env=env, stdin=subprocess.DEVNULL, timeout=240).returncode
    if code == 0:
        code = check_update_ended(record)
finally:
    for s in servers:
        s.kill()
        s.wait()
    # This prefix's own wine server (and the services it started) ends here.
    wine_prefix.stop(prefix)
    shutil.rmtree(SCRATCH, ignore_errors=True)
sys.exit(code)
