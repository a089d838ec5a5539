"""Shared pieces of the management client's Python tests: the generated messages, the C++ driver
process, and a certificate authority made with openssl for TLS cases."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.join(HERE, "..", "..", "mgmt", "proto")


def load_pb(workdir):
    """Generates the Python messages from the client's own management.proto and imports them."""
    subprocess.run(["protoc", "--python_out=" + workdir, "-I", PROTO_DIR,
                    os.path.join(PROTO_DIR, "management.proto")], check=True)
    sys.path.insert(0, workdir)
    import management_pb2
    return management_pb2


class Driver:
    """The C++ test driver; one command line in, one result line out."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.log = []

    def __call__(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("driver died during %r; log: %s" % (command, self.log))
        line = line.rstrip("\n")
        self.log.append((command, line))
        return line

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()


def expect(got, want, what=""):
    if got != want:
        raise AssertionError("%s\n  got:  %r\n  want: %r" % (what, got, want))


def expect_prefix(got, prefix, what=""):
    if not got.startswith(prefix):
        raise AssertionError("%s\n  got:  %r\n  want prefix: %r" % (what, got, prefix))


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def make_test_pki(d):
    """A test CA, a server certificate it signed for 127.0.0.1/localhost, and a self-signed one."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=sivex test CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr", cwd=d)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem", cwd=d)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
            "-keyout", "self.key", "-out", "self.pem", cwd=d)

    def read(name):
        with open(os.path.join(d, name), "rb") as f:
            return f.read()
    return {
        "ca": os.path.join(d, "ca.pem"),
        "server": (read("server.pem"), read("server.key")),
        "self": (read("self.pem"), read("self.key")),
    }


def run_cases(cases, argv):
    """Runs the named cases (all when none named), printing each; exits non-zero on a failure."""
    wanted = argv[1:] or list(cases)
    failed = 0
    for name in wanted:
        try:
            cases[name]()
            print("PASS", name, flush=True)
        except Exception as e:  # report every case, then fail
            failed += 1
            print("FAIL", name, "-", e, flush=True)
    sys.exit(1 if failed else 0)


def tempdir():
    return tempfile.TemporaryDirectory(prefix="sivex-mgmt-")
