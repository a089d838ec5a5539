"""The mesh fake (testing/mgmt/fake_mgmt_sync.py) serving over TLS, for the memory bench.

  fake_mgmt_tls.py CERT KEY serve --control SOCK [the mesh fake's serve options]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "mgmt"))
import fake_mgmt_sync  # noqa: E402


def main(argv):
    cert, key = open(argv[1], "rb").read(), open(argv[2], "rb").read()
    base_init = fake_mgmt_sync.MeshFake.__init__

    def init(self, *args, **kwargs):
        base_init(self, *args, **kwargs)
        self.tls = (cert, key)

    fake_mgmt_sync.MeshFake.__init__ = init
    return fake_mgmt_sync.main([argv[0]] + argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
