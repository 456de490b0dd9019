#!/usr/bin/env python3
"""Start-up to the first finished page load, and memory at rest (PSS of the
program and every process under it, 10 s after start), for Halvi desktop
showing its start page beside Debian's Chromium showing the same page, as an
`--app` window on the same X server and headless.

  python3 bench/startup_memory.py [BUILD_DIR] [--runs N] [--memory-runs M] [--display DISPLAY]

Everything runs in a network namespace of its own with only the loopback
interface, so nothing leaves the machine: the start page finds no POS and
shows its offline page, in Halvi and in Chromium alike (Chromium gets the
same files from a loopback HTTP server; the page tells the server when its
load event fired). Halvi and the Chromium window share one private X server
(Xvfb, started with -noreset so that it outlives each client) and session
bus; runs alternate Halvi, Chromium window, headless Chromium, so a drift
of the machine touches all three alike. The probe build reports each
finished page load on standard output; the plain program is measured for
memory. Xvfb has no GPU: WebKit and Chromium render in software there.
With --display, an existing X server is used instead (one with a GPU, to
see the figures there). Chromium is installed with apt-get if absent.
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
UI = os.path.join(SOURCE, "ui")
REST_SECONDS = 10
WIDTH, HEIGHT = 1280, 800  # the main window's default size


def rollup_kb(pid):
    """PSS, and the anonymous memory: PSS shares library pages with every
    process mapping them, this machine's other programs too; anonymous memory
    is the process's own whatever else runs."""
    pss = anon = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Anonymous:"):
                    anon = int(line.split()[1])
    except OSError:
        pass
    return pss, anon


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
    """The command name; Chromium's processes all share one, so theirs is the --type= argument."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            # Chromium's children rewrite their command line into one space-separated text.
            args = f.read().decode(errors="replace").replace("\0", " ").split()
    except OSError:
        return "?"
    kind = next((a[7:] for a in args if a.startswith("--type=")), None)
    if kind is None:
        return name
    sub = next((a.split("=", 1)[1] for a in args if a.startswith("--utility-sub-type=")), None)
    if sub:
        kind += ":" + sub.split(".")[0]
    return kind


def memory_of(pid):
    """PSS per kind of process, and the anonymous memory of all, in kB."""
    parts, private = {}, 0
    for p in tree(pid):
        name = process_name(p)
        pss, anon = rollup_kb(p)
        parts[name] = parts.get(name, 0) + pss
        private += anon
    return sum(parts.values()), parts, private


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def stop(proc):
    """Ends the program and waits for every process under it: one still
    exiting would share its library pages with the next run and halve their
    share in that run's PSS."""
    family = tree(proc.pid)
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if not wait_until(lambda: not any(alive(p) for p in family[1:]), 10):
        for p in family[1:]:
            if alive(p):
                os.kill(p, 9)
        wait_until(lambda: not any(alive(p) for p in family[1:]), 5)


def wait_until(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.002)
    return False


# ---- The private desktop -------------------------------------------------------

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
    def __init__(self, root, display=None):
        self.root = root
        self.x = None
        if display:
            self.display = display
        else:
            r, w = os.pipe()
            self.x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                                       "-nolisten", "tcp", "-noreset"],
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
        """A fresh home and XDG folders per run: every start is a first start."""
        base = os.path.join(self.root, f"run-{run}")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display,
               "DBUS_SESSION_BUS_ADDRESS": self.address, "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}
        if "XAUTHORITY" in os.environ:
            env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        for var, sub in [("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")]:
            path = os.path.join(base, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[var] = path
        return env

    def close(self):
        stop(self.bus)
        if self.x is not None:
            stop(self.x)


# ---- Halvi -------------------------------------------------------------------


def halvi_startup(desktop, probe, run):
    out_path = os.path.join(desktop.root, f"probe-{run}.log")
    with open(out_path, "wb") as out:
        start = time.monotonic()
        proc = subprocess.Popen([probe], env=desktop.env(f"hs{run}"), stdout=out, stderr=subprocess.STDOUT)

        def loaded():
            with open(out_path, "rb") as f:
                return b"probe: page finished main halvi://localhost/index.html" in f.read()

        seen = wait_until(lambda: loaded() or proc.poll() is not None, 60) and loaded()
        elapsed = time.monotonic() - start if seen else None
        stop(proc)
    return elapsed


def halvi_memory(desktop, program, run):
    start = time.monotonic()
    proc = subprocess.Popen([program], env=desktop.env(f"hm{run}"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(max(0.0, start + REST_SECONDS - time.monotonic()))
    sample = memory_of(proc.pid)
    stop(proc)
    return sample


# ---- Chromium ------------------------------------------------------------------

BEACON = "<script>addEventListener('load', function () { fetch('/loaded', {cache: 'no-store'}); });</script>"
TYPES = {".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".svg": "image/svg+xml"}


class PageServer:
    """The start page's files on loopback; /loaded marks the load event."""

    def __init__(self):
        import http.server

        self.loaded = threading.Event()
        loaded = self.loaded

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                name = os.path.basename(path)
                if path == "/loaded":
                    loaded.set()
                    body, kind = b"ok", "text/plain"
                elif name and os.path.isfile(os.path.join(UI, name)):
                    with open(os.path.join(UI, name), "rb") as f:
                        body = f.read()
                    if name.endswith(".html"):
                        body = body.replace(b"</body>", BEACON.encode() + b"</body>")
                    kind = TYPES.get(os.path.splitext(name)[1], "application/octet-stream")
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/index.html"

    def close(self):
        self.server.shutdown()


def chromium_launch(desktop, server, mode, run):
    env = desktop.env(f"{mode}{run}")
    profile = os.path.join(env["HOME"], "profile")
    args = [shutil.which("chromium"), "--no-sandbox", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--no-first-run", "--no-default-browser-check", "--password-store=basic",
            f"--user-data-dir={profile}"]
    if mode == "headless":
        args += ["--headless", "--disable-gpu", server.url]
    else:
        # As a user would start it: Chromium picks its own rendering for the X server.
        args += [f"--window-size={WIDTH},{HEIGHT}", "--window-position=0,0", f"--app={server.url}"]
    return subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def chromium_startup(desktop, server, mode, run):
    server.loaded.clear()
    start = time.monotonic()
    proc = chromium_launch(desktop, server, mode, run)
    elapsed = time.monotonic() - start if server.loaded.wait(60) else None
    stop(proc)
    return elapsed


def chromium_memory(desktop, server, mode, run):
    server.loaded.clear()
    start = time.monotonic()
    proc = chromium_launch(desktop, server, mode, f"m{run}")
    server.loaded.wait(60)
    time.sleep(max(0.0, start + REST_SECONDS - time.monotonic()))
    sample = memory_of(proc.pid)
    stop(proc)
    return sample


# ---- Report -------------------------------------------------------------------------


def summary(times):
    ok = [t * 1000 for t in times if t is not None]
    if not ok:
        return "no load seen", None
    return f"median {statistics.median(ok):.0f} ms (min {min(ok):.0f}, max {max(ok):.0f}, {len(ok)} runs)", \
        statistics.median(ok)


def memory_summary(samples):
    totals = [t / 1024 for t, _, _ in samples]
    private = [u / 1024 for _, _, u in samples]
    names = sorted({n for _, parts, _ in samples for n in parts})
    parts = {n: statistics.median([p.get(n, 0) / 1024 for _, p, _ in samples]) for n in names}
    text = (f"PSS median {statistics.median(totals):.0f} MB (min {min(totals):.0f}, max {max(totals):.0f}, "
            f"{len(totals)} runs); anonymous median {statistics.median(private):.0f} MB\n" + " " * 28 +
            ", ".join(f"{n} {v:.0f}" for n, v in parts.items() if v >= 0.5))
    return text, statistics.median(totals), statistics.median(private)


def sharers(library):
    """How many processes on the machine map a library (they share its PSS)."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/maps") as f:
                    count += library in f.read()
            except OSError:
                pass
    return count


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def measure(build, runs, memory_runs, display):
    program = os.path.join(build, "src", "shell", "halvi-desktop")
    probe = os.path.join(build, "tests", "halvi-desktop-probe")
    for p in (program, probe):
        if not os.path.exists(p):
            raise SystemExit(f"{p} is missing: build the project first")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = tempfile.mkdtemp(prefix="halvi-bench-")
    times = {"halvi": [], "app": [], "headless": []}
    memory = {"halvi": [], "app": [], "headless": []}
    try:
        desktop = Desktop(root, display)
        server = PageServer()
        try:
            halvi_startup(desktop, probe, "warm-up")
            chromium_startup(desktop, server, "app", "warm-up")
            chromium_startup(desktop, server, "headless", "warm-up")
            for r in range(runs):
                times["halvi"].append(halvi_startup(desktop, probe, r))
                times["app"].append(chromium_startup(desktop, server, "app", r))
                times["headless"].append(chromium_startup(desktop, server, "headless", r))
            for r in range(memory_runs):
                memory["halvi"].append(halvi_memory(desktop, program, r))
                memory["app"].append(chromium_memory(desktop, server, "app", r))
                memory["headless"].append(chromium_memory(desktop, server, "headless", r))
        finally:
            server.close()
            desktop.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    version = subprocess.run(["chromium", "--version"], capture_output=True, text=True).stdout.strip()
    print(f"Load average while measuring: {' '.join(open('/proc/loadavg').read().split()[:3])} "
          f"on {os.cpu_count()} cores; X server: {display or 'Xvfb (no GPU)'}; {version}")
    labels = {"halvi": "Halvi desktop", "app": "Chromium --app window", "headless": "Chromium (headless)"}
    print("Start-up to the first finished page load (the start page):")
    medians = {}
    for key, label in labels.items():
        text, medians[key] = summary(times[key])
        print(f"  {label:26}{text}")
    print(f"  ratio Halvi / Chromium window    {ratio(medians['halvi'], medians['app'])}")
    print(f"  ratio Halvi / headless Chromium  {ratio(medians['halvi'], medians['headless'])}")
    print(f"Memory at rest ({REST_SECONDS} s after start), all processes, MB (per process: PSS median):")
    private = {}
    for key, label in labels.items():
        text, medians[key], private[key] = memory_summary(memory[key])
        print(f"  {label:26}{text}")
    print(f"  ratio Halvi / Chromium window    PSS {ratio(medians['halvi'], medians['app'])}, "
          f"anonymous {ratio(private['halvi'], private['app'])}")
    print(f"  ratio Halvi / headless Chromium  PSS {ratio(medians['halvi'], medians['headless'])}, "
          f"anonymous {ratio(private['halvi'], private['headless'])}")
    print(f"  other processes mapping the libraries now: libwebkit2gtk {sharers('libwebkit2gtk')}, "
          f"chromium {sharers('/usr/lib/chromium/chromium')}")


def main():
    args = sys.argv[1:]
    inner = "--inner" in args
    if inner:
        args.remove("--inner")
    options = {"--runs": "5", "--memory-runs": "3", "--display": ""}
    for name in options:
        if name in args:
            i = args.index(name)
            options[name] = args[i + 1]
            del args[i:i + 2]
    build = os.path.abspath(args[0] if args else os.path.join(SOURCE, "build"))
    if inner:
        measure(build, int(options["--runs"]), int(options["--memory-runs"]), options["--display"] or None)
        return
    if shutil.which("chromium") is None:
        print("installing chromium (apt-get) ...", file=sys.stderr)
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "chromium"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)
    # Loopback only from here on.
    command = ["unshare", "--net", sys.executable, os.path.abspath(__file__), "--inner", build]
    for name, value in options.items():
        if value:
            command += [name, value]
    sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()
