#!/usr/bin/env python3
"""Authenticode signing of the Windows build, checked with osslsigncode: the
programs a build signed with the tests' throw-away certificate verify against
its CA, a changed or unsigned one does not, quenwold-publish.exe under Wine
sees the signature of a release's launcher, a build configured with a time
stamp server gets its signatures time-stamped, and a build configured without
a certificate signs nothing.

    test_signing.py SIGNING_JSON    (tests/windows/signing.json in the mingw build)

The build must be configured to sign with the test PKI's codesign.p12
(scripts/windows-test.sh does). WINEPREFIX must name a prepared prefix.
Prints "PASS name" or "FAIL name: why" per case and exits non-zero when a
case failed.
"""

import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Failure, check, check_eq, read, write  # noqa: E402

SIGNER = "Quenwold Test Studio"
UNSIGNED_WARNING = ("quenwold-publish verify: warning: the release's launcher carries no Authenticode signature, "
                    "so Windows names no publisher for it; sign launcher.exe before pack")


def win(path):
    """The Windows name of a Linux path: Wine's drive Z: is the root folder."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def verify(path, ca):
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path], capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")


def security_directory(path):
    """The certificate table entry (offset, size) of a PE32+ file's data directories."""
    data = read(path)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", f"{path} is not a PE file")
    optional = pe + 24
    check(struct.unpack_from("<H", data, optional)[0] == 0x20B, f"{path} is not PE32+")
    return struct.unpack_from("<II", data, optional + 112 + 4 * 8)


TSA_CONFIG = """\
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = {dir}/serial
signer_cert = {dir}/tsa.pem
certs = {dir}/tsa-ca.pem
signer_key = {dir}/tsa-key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TimeStampServer:
    """An RFC 3161 time stamp server on loopback: openssl ts answers each query."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)

        def openssl(*args):
            done = subprocess.run(["openssl", *args], cwd=folder, capture_output=True, timeout=60)
            check(done.returncode == 0, f"openssl {args[0]} failed: {done.stderr.decode(errors='replace')}")

        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
                "-subj", "/CN=Quenwold Test TSA CA", "-keyout", "tsa-ca-key.pem", "-out", "tsa-ca.pem",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        write(os.path.join(folder, "tsa.ext"),
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=critical,timeStamping\n")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=Quenwold Test TSA", "-keyout", "tsa-key.pem", "-out", "tsa.csr")
        openssl("x509", "-req", "-in", "tsa.csr", "-CA", "tsa-ca.pem", "-CAkey", "tsa-ca-key.pem",
                "-set_serial", "4001", "-days", "30", "-extfile", "tsa.ext", "-out", "tsa.pem")
        write(os.path.join(folder, "serial"), "01\n")
        write(os.path.join(folder, "tsa.cnf"), TSA_CONFIG.format(dir=folder))
        self.queries = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                server.queries += 1
                write(os.path.join(folder, "query.tsq"), query)
                done = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", "query.tsq",
                                       "-out", "reply.tsr"], cwd=folder, capture_output=True, timeout=60)
                if done.returncode != 0:
                    self.send_error(500)
                    return
                reply = read(os.path.join(folder, "reply.tsr"))
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class World:
    def __init__(self, config):
        self.config = config
        self.pki = config["pki"]
        self.ca = os.path.join(self.pki, "codesign-ca.pem")
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="quenwold-windows-signing-"))

    def publish(self, args):
        env = dict(os.environ, WINEDEBUG="-all")
        return subprocess.run(["wine", self.config["publish"]] + args, env=env, capture_output=True, timeout=300)

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def signed_programs_verify(w):
    check_eq(w.config["pkcs12"], os.path.join(w.pki, "codesign.p12"),
             "the PKCS#12 file the build signs with (configure with the test PKI's, as windows-test.sh does)")
    check(w.config["signed"], "no program to check")
    for path in w.config["signed"]:
        status, out = verify(path, w.ca)
        check(status == 0 and "Signature verification: ok" in out, f"{path} does not verify:\n{out}")
        check(SIGNER in out, f"{path} is not signed by {SIGNER}:\n{out}")
        check(not os.path.exists(path + ".signing"), f"{path}.signing is left behind")


def changed_or_unsigned_programs_fail(w):
    launcher = w.config["signed"][0]
    data = bytearray(read(launcher))
    offset, size = security_directory(launcher)
    check(offset > 0 and size > 0 and offset + size <= len(data), f"{launcher} has no certificate table")
    # One byte of code changed, well before the table.
    tampered = os.path.join(w.tmp, "tampered.exe")
    data[offset // 2] ^= 0x01
    write(tampered, bytes(data))
    status, out = verify(tampered, w.ca)
    check(status != 0, f"a changed program verifies:\n{out}")
    status, out = verify(w.config["unsigned"], w.ca)
    check(status != 0, f"an unsigned program verifies:\n{out}")
    check_eq(security_directory(w.config["unsigned"]), (0, 0), "the certificate table of an unsigned program")
    # Only the test's code-signing CA vouches for it, not the server CA beside it.
    status, out = verify(launcher, os.path.join(w.pki, "ca.pem"))
    check(status != 0, f"the launcher verifies against a CA that did not sign it:\n{out}")


def publisher_sees_the_launchers_signature(w):
    game = os.path.join(w.tmp, "game")
    write(os.path.join(game, "quenwold.exe"), b"MZ the game\n")
    key = win(os.path.join(w.pki, "manifest-key.pem"))
    key_hex = read(os.path.join(w.pki, "manifest-key.hex")).decode().strip()
    for build, launcher, warned in (("1", w.config["signed"][0], False), ("2", w.config["unsigned"], True)):
        out = os.path.join(w.tmp, "out" + build)
        packed = w.publish(["pack", "--key", key, "--version", "1.0." + build, "--build", build, "--serial", build,
                            "--launcher", win(launcher), "--game", win(game), win(out)])
        check(packed.returncode == 0, f"pack failed: {packed.stderr.decode(errors='replace')}")
        checked = w.publish(["verify", "--key", key_hex, win(out)])
        check_eq(checked.returncode, 0, f"exit status of verify, launcher {launcher}")
        err = checked.stderr.decode(errors="replace").replace("\r\n", "\n")
        check_eq(err, UNSIGNED_WARNING + "\n" if warned else "", f"what verify warns of, launcher {launcher}")


def configure(w, name, settings, env):
    """A second, small configure of the same tree: its folder and what it said."""
    build = os.path.join(w.tmp, name)
    done = subprocess.run(
        ["cmake", "-S", w.config["source"], "-B", build, "-G", "Ninja", "--toolchain", w.config["toolchain"],
         "-DCMAKE_BUILD_TYPE=Release", "-DQUENWOLD_BUILD_TESTS=OFF", "-DQUENWOLD_BUILD_LAUNCHER=OFF",
         "-DQUENWOLD_WINDEPS_PREFIX=" + w.config["windeps"]] + settings, env=env, capture_output=True, timeout=300)
    out = done.stdout.decode(errors="replace")
    check(done.returncode == 0, f"configure failed:\n{out}{done.stderr.decode(errors='replace')}")
    return build, out


def time_stamped_with_a_time_stamp_server(w):
    # The signing script a build configured with a time stamp server makes,
    # used as the installer's build uses it: on one file, in place.
    tsa = TimeStampServer(os.path.join(w.tmp, "tsa"))
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUENWOLD_SIGN_")}
        env.update({"QUENWOLD_SIGN_PKCS12": w.config["pkcs12"],
                    "QUENWOLD_SIGN_PASSWORD_FILE": os.path.join(w.pki, "codesign-password.txt")})
        build, out = configure(w, "time-stamped-build", ["-DQUENWOLD_SIGN_TIMESTAMP_URL=" + tsa.url], env)
        said = [line for line in out.splitlines() if "Authenticode" in line]
        check_eq(said, [f"-- Authenticode signing: on, with {w.config['pkcs12']}, time stamps from {tsa.url}"],
                 "what the configure says of signing")
        script = read(os.path.join(build, "signing", "quenwold-sign"))
        check(read(os.path.join(w.pki, "codesign-password.txt")).strip() not in script,
              "the password is in the signing script")
        program = os.path.join(w.tmp, "unsigned copy.exe")
        shutil.copyfile(w.config["unsigned"], program)
        done = subprocess.run([os.path.join(build, "signing", "quenwold-sign"), program], capture_output=True,
                              timeout=120)
        check(done.returncode == 0, f"the signing script failed: {done.stderr.decode(errors='replace')}")
        check_eq(tsa.queries, 1, "time stamp queries")
        verified = subprocess.run(["osslsigncode", "verify", "-CAfile", w.ca, "-TSA-CAfile",
                                   os.path.join(tsa.folder, "tsa-ca.pem"), "-in", program],
                                  capture_output=True, timeout=120)
        text = verified.stdout.decode(errors="replace") + verified.stderr.decode(errors="replace")
        check(verified.returncode == 0 and "Timestamp Server Signature verification: ok" in text,
              f"the time-stamped program does not verify:\n{text}")
        check_eq(os.listdir(w.tmp).count("unsigned copy.exe.signing"), 0, "the signing script's own file left")
    finally:
        tsa.close()


def nothing_signed_without_a_certificate(w):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUENWOLD_SIGN_")}
    build, out = configure(w, "unsigned-build", [], env)
    said = [line for line in out.splitlines() if "Authenticode" in line]
    check_eq(said, ["-- Authenticode signing: off, the Windows programs are not signed "
                    "(QUENWOLD_SIGN_PKCS12 is not set)"], "what the configure says of signing")
    check(not os.path.exists(os.path.join(build, "signing", "quenwold-sign")), "a signing script without signing")
    built = subprocess.run(["cmake", "--build", build, "--target", "quenwold-publish", "-j", str(os.cpu_count())],
                           env=env, capture_output=True, timeout=900)
    check(built.returncode == 0, f"the build failed:\n{built.stdout.decode(errors='replace')[-3000:]}")
    program = os.path.join(build, "publish", "quenwold-publish.exe")
    check_eq(security_directory(program), (0, 0), "the certificate table of the unsigned build's program")
    status, _ = verify(program, w.ca)
    check(status != 0, "the unsigned build's program verifies")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        config = json.load(f)
    w = World(config)
    failed = 0
    try:
        for case in (signed_programs_verify, changed_or_unsigned_programs_fail, publisher_sees_the_launchers_signature,
                     time_stamped_with_a_time_stamp_server, nothing_signed_without_a_certificate):
            try:
                case(w)
                print(f"PASS signing: {case.__name__}", flush=True)
            except (Failure, OSError, subprocess.SubprocessError, struct.error) as e:
                failed += 1
                print(f"FAIL signing: {case.__name__}: {e}", flush=True)
    finally:
        w.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
