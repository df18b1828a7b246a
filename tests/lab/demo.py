#!/usr/bin/env python3
"""Brings up the test site and makes one real connection through it, printing what happened:
the engine binds through the broker, the launcher service starts OpenVPN, the engine logs in to
the tovra-box through the tunnel, watches the tunnel for a while and disconnects. Then the
windowed client connects as an ordinary user: on a desktop its window opens; without a display it
runs under Xvfb, connects once through its form and leaves screenshots. Everything is
taken down afterwards, also after Ctrl-C at any moment. Needs root.

  python3 tests/lab/demo.py [--build-dir DIR] [--stay SECONDS]

A run killed outright (SIGKILL, a power cut) leaves namespaces, processes and work folders
behind; `python3 tests/lab/lab_site.py cleanup` removes them.
"""

import signal
import sys

# Until the lab's own handling is in place nothing has been made: Ctrl-C only ends the program.
signal.signal(signal.SIGINT, lambda signum, frame: sys.exit(130))

import argparse  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402
import lab_interrupt  # noqa: E402


# A sanitizer build of the client reports the caches that Qt's libraries keep; they are theirs.
LSAN = "LSAN_OPTIONS=suppressions=" + os.path.join(lc.REPO, "tests", "client", "lsan.supp")


def say(text: str) -> None:
    print(text, flush=True)


def demo(lab: lc.Lab, stay: float) -> int:
    say("Bringing up the test site (network namespaces, OpenVPN server, launcher service, "
        "broker, tovra-box) ...")
    lab.start()
    site = lab.site
    say("  PC %s behind router %s; OpenVPN server %s:%d/%s; broker %s; tovra-box %s:%d "
        "(tunnel side), office LAN %s/%s" % (site.pc_addr, site.pc_gateway, site.server_addr,
                                             site.server_port, site.proto, site.broker_addr,
                                             site.box_addr, site.box_port, site.lan_network,
                                             site.lan_netmask))
    say("  definition imported for this PC's own environment key; user %s" % lc.LOGIN)
    say("Connecting (the engine waits 5 s before it starts the VPN, as the user may cancel) ...")
    run = lab.connect(["--observe", "--stay", str(stay)], echo=True)
    if run.wait_for("start: connected", "start: failed", timeout=120).startswith(
            "start: connected"):
        say("  tunnel up: office LAN %s answers a ping: %s" % (
            site.lan_box_addr, "yes" if lab.ping_office_lan() else "no"))
        say("  host route to the server: %s" % (lab.host_route() or "none"))
    rc = run.wait(180)
    say("Disconnected (exit status %d): OpenVPN running: %s; host route: %s; prefix policy "
        "restored: %s" % (rc, "yes" if lab.openvpn_pids() else "no", lab.host_route() or "none",
                          "yes" if lab.gai_text() == lab.gai_original else "no"))
    return client(lab) or rc


def client(lab: lc.Lab) -> int:
    """The windowed client as an ordinary user: on a desktop its window opens for the person at it;
    without a display it runs under Xvfb, connects once through its form and leaves screenshots."""
    desktop_uid = os.environ.get("SUDO_UID")
    on_desktop = bool(os.environ.get("DISPLAY")) and desktop_uid not in (None, "0")
    uid = int(desktop_uid) if on_desktop else lc.CLIENT_USER
    say("Preparing the client's user (its own PC key, a definition made for it) ...")
    lab.prepare_client_user(uid=uid)
    lab.accept_vpn_password()
    if on_desktop:
        say("Starting the client on your desktop: import %s with its definition manager, then "
            "connect as %s with password %s; close it (終了) to end the demo." % (
                lab.path("user.rak"), lc.LOGIN, lc.PASSWORD))
        env = ["DISPLAY=" + os.environ["DISPLAY"], "QT_QPA_PLATFORM=xcb"]
        if os.environ.get("XAUTHORITY"):
            env.append("XAUTHORITY=" + os.environ["XAUTHORITY"])
        proc = lab.site.ns_exec("pc", lab.as_client_user([os.path.join(lab.build, lc.CLIENT)], env),
                                stdin=subprocess.DEVNULL)
        return proc.wait()
    shots = os.path.join(lab.build, "screenshots")
    os.makedirs(shots, exist_ok=True)
    os.chmod(shots, 0o777)
    say("No display: the client runs under Xvfb as an ordinary user and connects through its form ...")
    driver = os.path.join(lab.build, lc.CLIENT_DRIVER)
    argv = ["xvfb-run", "-a", driver, "--rak", lab.path("user.rak"), "--login", lc.LOGIN,
            "--shots", shots]
    proc = lab.site.ns_exec("pc", lab.as_client_user(argv, ["QT_QPA_PLATFORM=xcb", LSAN]),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out, _ = proc.communicate(lc.PASSWORD + "\n", timeout=600)
    for line in out.splitlines():
        if line.startswith(("status:", "box:", "result:", "import:", "opened:")):
            say("  client " + line)
    say("Client screenshots: %s (client-ready.png, client-connected.png)" % shots)
    return wizard(lab, shots) or (0 if proc.returncode == 0 else 1)


def wizard(lab: lc.Lab, shots: str) -> int:
    """A new PC set up with the client's wizard: the search finds a tovra-box among the traceroute
    hops toward the broker host, the user logs in, the box publishes a definition for this PC's key
    and the client imports it."""
    import lab_site
    site = lab.site
    say("The setup wizard on a new PC: a tovra-box answers on the PC's router ...")
    box, _ = lab_site.start_fake_box(site, "wan", lab_site.PC_GATEWAY, users=[("setup01", "setup-pass")],
                                     company="Lab Office", site_name="Setup Room", box_id="TBDEMO")
    try:
        dirs = []
        for sub in ("wizdata", "wizrun"):
            os.mkdir(lab.path(sub), 0o700)
            os.chown(lab.path(sub), lc.CLIENT_USER, lc.CLIENT_USER)
            dirs.append(lab.path(sub))
        driver = os.path.join(lab.build, lc.CLIENT_DRIVER)
        argv = ["xvfb-run", "-a", driver, "--wizard", "", "--login", "setup01", "--shots", shots]
        env = ["QT_QPA_PLATFORM=xcb", "TOVRA_DATA_DIR=" + dirs[0], "XDG_RUNTIME_DIR=" + dirs[1],
               "TOVRA_BOX_HOST=" + site.broker_addr, LSAN]
        proc = site.ns_exec("pc", lab.as_client_user(argv, env), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out, _ = proc.communicate("setup-pass\n", timeout=600)
        for line in out.splitlines():
            if line.startswith(("wizard:", "store:", "definition:", "box:")):
                say("  wizard " + line)
        if proc.returncode != 0:
            say("  wizard: the client ended with status %d:\n%s" % (proc.returncode, out[-3000:]))
        return 0 if proc.returncode == 0 else 1
    finally:
        box.terminate()
        box.wait(10)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", help="build folder (default: see lab_connection.find_build_dir)")
    p.add_argument("--stay", type=float, default=5, help="seconds to stay connected (default 5)")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("demo: needs root (network namespaces, a real OpenVPN)", file=sys.stderr)
        return 1
    lab_interrupt.install()
    lab = None
    try:
        try:
            lab = lc.Lab(args.build_dir)
            rc = demo(lab, args.stay)
        finally:
            if lab is not None:
                lab.stop()
        say("Test site taken down.")
        return rc
    except KeyboardInterrupt:
        pass
    except Exception as e:  # noqa: BLE001 - a message, not a traceback
        if not lab_interrupt.interrupted():
            print("demo: %s" % e, file=sys.stderr)
            return 1
        if "teardown" in str(e):
            print("demo: %s" % e, file=sys.stderr)  # something may be left: say what
    print("demo: interrupted; everything it made is taken down", file=sys.stderr)
    return 130


if __name__ == "__main__":
    sys.exit(lab_interrupt.run(main))
