#!/usr/bin/env python3
"""Start-up to the first finished page load, and memory at rest (PSS of the
program and every process under it), for Halvi desktop showing its start
page beside Debian's headless Chromium showing the same page from a
loopback HTTP server.

  python3 bench/startup_memory.py [BUILD_DIR] [--runs N]

Halvi runs on a private X server and session bus (the probe build reports
each finished page load on standard output; the plain program is measured
for memory). Chromium runs in a network namespace of its own with only the
loopback interface, so nothing leaves the machine; the page tells the server
when its load event fired. Chromium is installed with apt-get if absent.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
REST_SECONDS = 10


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_of(pid):
    parts = {}
    for p in tree(pid):
        name = process_name(p)
        parts[name] = parts.get(name, 0) + pss_kb(p)
    return sum(parts.values()), parts


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---- Halvi -------------------------------------------------------------------

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><keep_umask/><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>"""


def read_line_from(fd):
    data = b""
    while not data.endswith(b"\n"):
        chunk = os.read(fd, 256)
        if not chunk:
            break
        data += chunk
    return data.decode().strip()


class Desktop:
    def __init__(self, root):
        self.root = root
        r, w = os.pipe()
        self.x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                  pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.display = ":" + read_line_from(r)
        os.close(r)
        with open(os.path.join(root, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG)
        r, w = os.pipe()
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(root, "bus.conf"), "--nofork",
                                     f"--print-address={w}"], pass_fds=[w], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        os.close(w)
        self.address = read_line_from(r)
        os.close(r)

    def env(self, run):
        base = os.path.join(self.root, f"run-{run}")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display,
               "DBUS_SESSION_BUS_ADDRESS": self.address, "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
        for var, sub in [("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")]:
            path = os.path.join(base, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[var] = path
        return env

    def close(self):
        stop(self.bus)
        stop(self.x)


def halvi_startup(desktop, probe, run):
    out_path = os.path.join(desktop.root, f"probe-{run}.log")
    out = open(out_path, "wb")
    start = time.monotonic()
    proc = subprocess.Popen([probe], env=desktop.env(f"s{run}"), stdout=out, stderr=subprocess.STDOUT)
    elapsed = None
    deadline = start + 60
    while time.monotonic() < deadline and proc.poll() is None:
        with open(out_path, "rb") as f:
            if b"probe: page finished main halvi://localhost/index.html" in f.read():
                elapsed = time.monotonic() - start
                break
        time.sleep(0.002)
    stop(proc)
    out.close()
    return elapsed


def halvi_memory(desktop, program):
    proc = subprocess.Popen([program], env=desktop.env("memory"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(REST_SECONDS)
    total, parts = memory_of(proc.pid)
    stop(proc)
    return total, parts


# ---- Chromium (run inside its own network namespace) ------------------------------

BEACON = ("<script>addEventListener('load', function () { fetch('/loaded', {cache: 'no-store'}); });</script>")


def chromium_inner(page_path, runs, root):
    import http.server

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open(page_path, "rb") as f:
        page = f.read().replace(b"</body>", BEACON.encode() + b"</body>")
    loaded = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/loaded"):
                loaded.set()
                body = b"ok"
            else:
                body = page
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if body is page else "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    chromium = shutil.which("chromium")

    def launch(run):
        profile = tempfile.mkdtemp(prefix=f"chromium-{run}-", dir=root)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": profile, "XDG_CONFIG_HOME": profile,
               "XDG_CACHE_HOME": profile}
        return subprocess.Popen([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                 "--no-first-run", f"--user-data-dir={profile}", url],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    times = []
    for run in range(runs):
        loaded.clear()
        start = time.monotonic()
        proc = launch(run)
        times.append(time.monotonic() - start if loaded.wait(60) else None)
        stop(proc)
    loaded.clear()
    proc = launch("memory")
    loaded.wait(60)
    time.sleep(REST_SECONDS)
    total, parts = memory_of(proc.pid)
    stop(proc)
    server.shutdown()
    print(json.dumps({"times": times, "pss_kb": total, "parts": parts}))


def chromium_outer(page_path, runs, root):
    if shutil.which("chromium") is None:
        print("installing chromium (apt-get) ...", file=sys.stderr)
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "chromium"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)
    version = subprocess.run(["chromium", "--version"], capture_output=True, text=True).stdout.strip()
    result = subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__), "--chromium-inner",
                             page_path, str(runs), root], capture_output=True, text=True, check=True)
    data = json.loads(result.stdout.strip().splitlines()[-1])
    data["version"] = version
    return data


# ---- Report -------------------------------------------------------------------------


def summary(times):
    ok = [t * 1000 for t in times if t is not None]
    if not ok:
        return "no load seen", None
    return f"median {statistics.median(ok):.0f} ms (min {min(ok):.0f}, max {max(ok):.0f}, {len(ok)} runs)", \
        statistics.median(ok)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--chromium-inner":
        chromium_inner(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    args = [a for a in sys.argv[1:]]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else os.path.join(SOURCE, "build"))
    program = os.path.join(build, "src", "shell", "halvi-desktop")
    probe = os.path.join(build, "tests", "halvi-desktop-probe")
    for p in (program, probe):
        if not os.path.exists(p):
            raise SystemExit(f"{p} is missing: build the project first")
    page = os.path.join(SOURCE, "ui", "index.html")

    root = tempfile.mkdtemp(prefix="halvi-bench-")
    try:
        desktop = Desktop(root)
        try:
            halvi_startup(desktop, probe, "warm-up")
            halvi_times = [halvi_startup(desktop, probe, r) for r in range(runs)]
            halvi_pss, halvi_parts = halvi_memory(desktop, program)
        finally:
            desktop.close()
        chromium = chromium_outer(page, runs, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(f"Load average while measuring: {' '.join(open('/proc/loadavg').read().split()[:3])} "
          f"on {os.cpu_count()} cores")
    h_text, h_median = summary(halvi_times)
    c_text, c_median = summary(chromium["times"])
    print("Start-up to the first finished page load (the start page):")
    print(f"  Halvi desktop           {h_text}")
    print(f"  Chromium (headless)     {c_text}   [{chromium['version']}]")
    if h_median and c_median:
        print(f"  ratio Halvi / Chromium  {h_median / c_median:.2f}")
    print(f"Memory at rest ({REST_SECONDS} s after start), PSS of all processes:")
    print(f"  Halvi desktop           {halvi_pss / 1024:.0f} MB  " +
          ", ".join(f"{k} {v / 1024:.0f}" for k, v in sorted(halvi_parts.items())))
    print(f"  Chromium (headless)     {chromium['pss_kb'] / 1024:.0f} MB  " +
          ", ".join(f"{k} {v / 1024:.0f}" for k, v in sorted(chromium["parts"].items())))
    if chromium["pss_kb"]:
        print(f"  ratio Halvi / Chromium  {halvi_pss / chromium['pss_kb']:.2f}")


if __name__ == "__main__":
    main()
