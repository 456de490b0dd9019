// Runs the bridge script in a fake browser window (a fresh V8 context with
// window, location, console and the shell's IPC object) and checks one
// behaviour of its page API.
//   node bridge_harness.js <script.js> <scenario> [expected-version.json]
//   node bridge_harness.js --list
// Exit status 0 when the scenario holds; otherwise the reason on stderr.
"use strict";

const fs = require("fs");
const vm = require("vm");
const assert = require("assert").strict;

// A window for a page at protocol//hostname. `ipc` false leaves the shell's
// IPC object out; `require` puts an earlier require function in place.
function makePage(script, { protocol = "https:", hostname = "pos.halvi.example", ipc = true, require } = {}) {
  const match = /var ipcObjectName = "([^"]+)";/.exec(script);
  if (!match) throw new Error("the script names no IPC object");
  const calls = [];
  const logs = { warn: [], error: [] };
  const replies = []; // queued answers for the next invoke calls
  const sandbox = {
    console: {
      warn: (...a) => logs.warn.push(a),
      error: (...a) => logs.error.push(a),
      log: () => {},
    },
    location: { protocol, hostname, port: "", href: protocol + "//" + hostname + "/" },
  };
  vm.createContext(sandbox);
  vm.runInContext("globalThis.window = globalThis;", sandbox);
  const page = {
    sandbox,
    calls,
    logs,
    replies,
    ipcName: match[1],
    window: vm.runInContext("window", sandbox),
    run: (code) => vm.runInContext(code, sandbox),
    runScript: () => vm.runInContext(script, sandbox, { filename: "bridge_script.js" }),
  };
  page.installIpc = () => installIpc(page);
  if (require) page.window.require = require;
  if (ipc) page.installIpc();
  return page;
}

function installIpc(page) {
  // The shell's object: records every call; answers with the next queued
  // reply ({value} or {error}), or null.
  const invoke = function (command, args) {
    page.calls.push({ command, args, self: this });
    const next = page.replies.shift() || { value: null };
    return "error" in next ? Promise.reject(next.error) : Promise.resolve(next.value);
  };
  page.window[page.ipcName] = { invoke };
}

function newPage(script, options) {
  const page = makePage(script, options);
  page.runScript();
  return page;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

// Each scenario gets the script text and may be async.
const scenarios = {
  untrusted_pages_get_nothing(script) {
    const pages = [
      ["http:", "halvi.example"],
      ["http:", "pos.halvi.example"],
      ["https:", "other.example"],
      ["https:", "evilhalvi.example"],
      ["https:", "halvi.example.evil.example"],
      ["https:", "halvi.example."],
      ["https:", "example"],
      ["http:", "localhost"],
      ["http:", "127.0.0.1"],
      ["https:", "localhost"],
      ["halvi:", "localhost"],
      ["file:", ""],
      ["wss:", "halvi.example"],
    ];
    for (const [protocol, hostname] of pages) {
      const page = newPage(script, { protocol, hostname });
      const w = page.window;
      const where = protocol + "//" + hostname;
      assert.equal(w.__hvBridge, undefined, where);
      assert.equal(w.ipcRenderer, undefined, where);
      assert.equal(w.halviNative, undefined, where);
      assert.equal(w.require, undefined, where);
      assert.equal(Object.getOwnPropertyDescriptor(w, "__hvEmit"), undefined, where);
    }
  },

  trusted_pages_get_the_api(script) {
    for (const hostname of ["halvi.example", "pos.halvi.example", "a.b.halvi.example"]) {
      const page = newPage(script, { protocol: "https:", hostname });
      const w = page.window;
      assert.equal(w.__hvBridge, true, hostname);
      assert.equal(typeof w.ipcRenderer.send, "function", hostname);
      assert.equal(typeof w.__hvEmit, "function", hostname);
      assert.equal(typeof w.require, "function", hostname);
      assert.equal(typeof w.halviNative, "object", hostname);
    }
    // The host name carries no port; a page with an explicit port is trusted.
    const withPort = makePage(script, { hostname: "halvi.example", ipc: false });
    withPort.window.location.port = "8443";
    withPort.window.location.href = "https://halvi.example:8443/";
    withPort.runScript();
    assert.equal(withPort.window.__hvBridge, true);
  },

  nothing_else_reaches_the_global_scope(script) {
    const before = makePage(script, { ipc: false });
    const baseline = new Set(Object.getOwnPropertyNames(before.window));
    const page = newPage(script);
    const added = Object.getOwnPropertyNames(page.window).filter((k) => !baseline.has(k) && k !== page.ipcName);
    assert.deepEqual(added.sort(), ["__hvBridge", "__hvEmit", "halviNative", "ipcRenderer", "require"]);
  },

  second_run_changes_nothing(script) {
    const page = newPage(script);
    const w = page.window;
    const first = { ipc: w.ipcRenderer, native: w.halviNative, require: w.require, emit: w.__hvEmit };
    const seen = [];
    w.ipcRenderer.on("a", (e, p) => seen.push(p));
    page.runScript();
    assert.equal(w.ipcRenderer, first.ipc);
    assert.equal(w.halviNative, first.native);
    assert.equal(w.require, first.require);
    assert.equal(w.__hvEmit, first.emit);
    assert.equal(w.require("electron").ipcRenderer, first.ipc);
    w.__hvEmit("a", 1);
    assert.deepEqual(seen, [1]);
  },

  async send_argument_rules(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    const returned = r.send("only-channel");
    r.send("undef", undefined);
    r.send("zero", 0);
    r.send("no", false);
    r.send("empty", "");
    r.send("extra", { a: 1 }, "dropped", 3);
    r.send(42, [1, 2]);
    r.send(null);
    assert.equal(returned, undefined);
    await settle();
    const sent = page.calls.map((c) => [c.command, c.args]);
    assert.deepEqual(JSON.parse(JSON.stringify(sent)), [
      ["hv_send", { channel: "only-channel", arg: null }],
      ["hv_send", { channel: "undef", arg: null }],
      ["hv_send", { channel: "zero", arg: 0 }],
      ["hv_send", { channel: "no", arg: false }],
      ["hv_send", { channel: "empty", arg: "" }],
      ["hv_send", { channel: "extra", arg: { a: 1 } }],
      ["hv_send", { channel: "42", arg: [1, 2] }],
      ["hv_send", { channel: "null", arg: null }],
    ]);
    for (const c of page.calls) assert.deepEqual(Object.keys(c.args), ["channel", "arg"]);
    assert.equal(typeof page.calls[6].args.channel, "string");
    // The shell's invoke is called as a method of its own object.
    assert.equal(page.calls[0].self, page.window[page.ipcName]);
    assert.deepEqual(page.logs.warn, []);
  },

  async send_failure_is_logged(script) {
    const page = newPage(script);
    const reason = new Error("not allowed");
    page.replies.push({ error: reason });
    page.window.ipcRenderer.send("printContent", {});
    await settle();
    assert.equal(page.logs.warn.length, 1);
    assert.equal(page.logs.warn[0][0], "[Halvi] printContent:");
    assert.equal(page.logs.warn[0][1], reason);
  },

  async no_ipc_object_means_not_ready(script) {
    const page = newPage(script, { ipc: false });
    const w = page.window;
    w.ipcRenderer.send(7);
    await settle();
    assert.equal(page.logs.warn.length, 1);
    assert.equal(page.logs.warn[0][0], "[Halvi] 7:");
    assert.equal(page.logs.warn[0][1].message, "Halvi bridge is not ready");
    const calls = [
      () => w.halviNative.getStatus(),
      () => w.halviNative.openSettings(),
      () => w.halviNative.activate("x"),
      () => w.halviNative.closeWindow(),
      () => w.require("electron").shell.openExternal("https://halvi.example/"),
    ];
    for (const call of calls) {
      const p = call();
      await assert.rejects(p, (e) => e instanceof vm.runInContext("Error", page.sandbox) && e.message === "Halvi bridge is not ready");
    }
    // An object without a callable invoke counts as missing too.
    w[page.ipcName] = { invoke: "nope" };
    await assert.rejects(w.halviNative.getStatus(), { message: "Halvi bridge is not ready" });
    // The object is looked up at every call: once it exists, calls go through.
    page.installIpc();
    page.replies.push({ value: { ok: 1 } });
    assert.deepEqual(await w.halviNative.getStatus(), { ok: 1 });
  },

  once_runs_once(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    let n = 0;
    let m = 0;
    assert.equal(r.once("ch", () => n++), r);
    r.on("ch", () => m++);
    page.window.__hvEmit("ch", null);
    page.window.__hvEmit("ch", null);
    assert.equal(n, 1);
    assert.equal(m, 2);
  },

  delivery_order_event_and_payload(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    const seen = [];
    r.on("ch", (e, p) => seen.push(["on", e, p]));
    r.once("ch", (e, p) => seen.push(["once", e, p]));
    r.addListener("ch", (e, p, extra) => seen.push(["add", e, p, extra]));
    r.on("other", () => seen.push(["other"]));
    const payload = { success: true, data: "Print Success" };
    page.window.__hvEmit("ch", payload);
    assert.deepEqual(
      seen.map((s) => s[0]),
      ["on", "once", "add"],
    );
    for (const s of seen) {
      assert.deepEqual(Object.keys(s[1]), ["sender"]);
      assert.equal(s[1].sender, null);
      assert.equal(s[2], payload);
    }
    assert.equal(seen[2][3], undefined);
    // Each listener gets its own event object.
    assert.notEqual(seen[0][1], seen[1][1]);
    // Channel names are exact and case-sensitive.
    page.window.__hvEmit("CH", 1);
    page.window.__hvEmit("missing", 1);
    assert.equal(seen.length, 3);
  },

  same_function_twice(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    let n = 0;
    const f = () => n++;
    r.on("ch", f);
    r.on("ch", f);
    r.once("ch", f);
    page.window.__hvEmit("ch", 0);
    assert.equal(n, 3);
    r.on("ch", f);
    assert.equal(r.removeListener("ch", f), r);
    page.window.__hvEmit("ch", 0);
    assert.equal(n, 3);
    // off is the same; removing from a channel without listeners is harmless.
    r.once("ch", f);
    r.on("ch", () => n++);
    assert.equal(r.off("ch", f), r);
    assert.equal(r.off("none", f), r);
    page.window.__hvEmit("ch", 0);
    assert.equal(n, 4);
  },

  remove_all_listeners(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    const emit = page.window.__hvEmit;
    let a = 0;
    let b = 0;
    const add = () => {
      r.on("a", () => a++);
      r.on("b", () => b++);
    };
    const both = () => {
      emit("a", 0);
      emit("b", 0);
    };
    add();
    assert.equal(r.removeAllListeners("a"), r);
    both();
    assert.deepEqual([a, b], [0, 1]);
    for (const none of ["", undefined, null, 0, false]) {
      r.removeAllListeners("a");
      r.removeAllListeners("b");
      add();
      a = b = 0;
      assert.equal(none === undefined ? r.removeAllListeners() : r.removeAllListeners(none), r);
      both();
      assert.deepEqual([a, b], [0, 0], String(none));
    }
  },

  changes_during_a_delivery(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    const seen = [];
    const later = () => seen.push("later");
    const added = () => seen.push("added");
    r.on("ch", () => {
      seen.push("first");
      r.removeListener("ch", later);
      r.on("ch", added);
    });
    r.on("ch", later);
    page.window.__hvEmit("ch", 1);
    assert.deepEqual(seen, ["first", "later"]);
    seen.length = 0;
    page.window.__hvEmit("ch", 2);
    assert.deepEqual(seen, ["first", "added"]);
    // Clearing the whole table from a listener: the current delivery still
    // reaches every listener it started with.
    seen.length = 0;
    r.removeAllListeners();
    r.on("x", () => {
      seen.push("x1");
      r.removeAllListeners();
    });
    r.on("x", () => seen.push("x2"));
    page.window.__hvEmit("x", 0);
    page.window.__hvEmit("x", 0);
    assert.deepEqual(seen, ["x1", "x2"]);
  },

  throwing_listener_does_not_stop_others(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    const boom = new Error("boom");
    let after = 0;
    r.on("ch", () => {
      throw boom;
    });
    r.on("ch", () => after++);
    page.window.__hvEmit("ch", {});
    assert.equal(after, 1);
    assert.equal(page.logs.error.length, 1);
    assert.equal(page.logs.error[0][0], "[Halvi] listener for ch");
    assert.equal(page.logs.error[0][1], boom);
  },

  non_function_callbacks_are_ignored(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    for (const cb of [undefined, null, 1, "f", {}]) {
      assert.equal(r.on("ch", cb), r);
      assert.equal(r.once("ch", cb), r);
      assert.equal(r.addListener("ch", cb), r);
    }
    page.window.__hvEmit("ch", 0);
    assert.deepEqual(page.logs.error, []);
  },

  async methods_work_detached(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    const { on, once, send, removeListener, removeAllListeners } = r;
    let n = 0;
    const f = () => n++;
    assert.equal(on("ch", f), r);
    assert.equal(once("ch", f), r);
    page.window.__hvEmit("ch", 0);
    assert.equal(n, 2);
    assert.equal(removeListener("ch", f), r);
    assert.equal(removeAllListeners(), r);
    send("s", 1);
    const { getStatus, activate, openSettings } = page.window.halviNative;
    getStatus();
    activate(5);
    openSettings();
    const { openExternal } = page.window.require("electron").shell;
    openExternal("https://help.halvi.example/");
    const emit = page.window.__hvEmit;
    on("e", f);
    emit("e", 0);
    assert.equal(n, 3);
    const req = page.window.require;
    assert.equal(req("electron").ipcRenderer, r);
    await settle();
    assert.deepEqual(
      page.calls.map((c) => c.command),
      ["hv_send", "hv_status", "hv_activate", "hv_open_settings", "hv_open_external"],
    );
  },

  channel_names_are_plain_keys(script) {
    const page = newPage(script);
    const r = page.window.ipcRenderer;
    const seen = [];
    for (const ch of ["constructor", "__proto__", "toString", "hasOwnProperty"]) r.on(ch, () => seen.push(ch));
    page.window.__hvEmit("valueOf", 0);
    for (const ch of ["constructor", "__proto__", "toString", "hasOwnProperty"]) page.window.__hvEmit(ch, 0);
    assert.deepEqual(seen, ["constructor", "__proto__", "toString", "hasOwnProperty"]);
    // A number and its text name the same channel.
    r.on(7, () => seen.push("seven"));
    page.window.__hvEmit("7", 0);
    assert.equal(seen[seen.length - 1], "seven");
  },

  emit_cannot_be_replaced(script) {
    const page = newPage(script);
    const w = page.window;
    const emit = w.__hvEmit;
    const d = Object.getOwnPropertyDescriptor(w, "__hvEmit");
    assert.equal(d.writable, false);
    assert.equal(d.enumerable, false);
    assert.equal(d.configurable, false);
    assert.equal(emit.length, 2);
    assert.equal(Object.keys(w).includes("__hvEmit"), false);
    // Sloppy page code: silently ignored. Strict page code: a TypeError.
    page.run("window.__hvEmit = function () {}; delete window.__hvEmit;");
    assert.equal(w.__hvEmit, emit);
    assert.throws(() => page.run('"use strict"; window.__hvEmit = function () {};'), { name: "TypeError" });
    // (A strict delete throws in a browser; node's vm global lets it return
    // false quietly, so only its having no effect is checked here.)
    try {
      page.run('"use strict"; delete window.__hvEmit;');
    } catch (e) {
      assert.equal(e.name, "TypeError");
    }
    assert.throws(() => page.run('Object.defineProperty(window, "__hvEmit", { value: 1 });'), { name: "TypeError" });
    assert.equal(w.__hvEmit, emit);
  },

  async halvi_native_object(script) {
    const page = newPage(script);
    const native = page.window.halviNative;
    assert.deepEqual(Object.keys(native), [
      "platform",
      "shell",
      "version",
      "openSettings",
      "openPrinters",
      "openStatus",
      "openSetup",
      "getStatus",
      "activate",
      "closeWindow",
    ]);
    assert.equal(native.platform, "desktop");
    assert.equal(native.shell, "webkitgtk");
    assert.equal(native.version, "3.1.1");
    assert.equal(Object.isFrozen(native), true);
    page.run("window.halviNative.version = 'x'; window.halviNative.extra = 1; delete window.halviNative.platform;");
    assert.throws(() => page.run("'use strict'; window.halviNative.openSettings = null;"), { name: "TypeError" });
    assert.throws(() => page.run("'use strict'; window.halviNative.added = 1;"), { name: "TypeError" });
    assert.equal(native.version, "3.1.1");
    assert.equal(native.extra, undefined);
    assert.equal(native.platform, "desktop");

    const expected = [
      ["openSettings", [], "hv_open_settings", {}],
      ["openPrinters", [], "hv_open_settings", {}],
      ["openStatus", [], "hv_open_settings", {}],
      ["openSetup", [], "hv_open_settings", {}],
      ["getStatus", [], "hv_status", {}],
      ["activate", ["keep-in-tray"], "hv_activate", { id: "keep-in-tray" }],
      ["activate", [12], "hv_activate", { id: "12" }],
      ["activate", [], "hv_activate", { id: "undefined" }],
      ["closeWindow", [], "hv_close_window", {}],
    ];
    for (const [method, args, command, commandArgs] of expected) {
      page.calls.length = 0;
      const value = { answer: method };
      page.replies.push({ value });
      assert.equal(await native[method](...args), value, method);
      assert.equal(page.calls.length, 1);
      assert.equal(page.calls[0].command, command);
      assert.deepEqual(JSON.parse(JSON.stringify(page.calls[0].args)), commandArgs, method);
      // A refusal reaches the page unchanged.
      const refusal = new Error("not allowed");
      page.replies.push({ error: refusal });
      await assert.rejects(native[method](...args), (e) => e === refusal);
    }
  },

  async require_electron_and_others(script) {
    const page = newPage(script);
    const w = page.window;
    const mod = w.require("electron");
    assert.equal(w.require("electron"), mod);
    assert.deepEqual(Object.keys(mod), ["ipcRenderer", "shell"]);
    assert.equal(mod.ipcRenderer, w.ipcRenderer);
    assert.deepEqual(Object.keys(mod.shell), ["openExternal"]);
    page.replies.push({ value: null });
    const p = mod.shell.openExternal(new URL("https://help.halvi.example/a"));
    assert.equal(typeof p.then, "function");
    assert.equal(await p, null);
    assert.deepEqual(JSON.parse(JSON.stringify(page.calls[0])), {
      command: "hv_open_external",
      args: { url: "https://help.halvi.example/a" },
      self: {},
    });
    // The comparison is exact.
    for (const name of ["Electron", "electron ", "fs"]) {
      assert.throws(() => w.require(name), { message: "Cannot find module '" + name + "'" });
    }
    assert.throws(() => w.require(), { message: "Cannot find module 'undefined'" });

    // A page that had its own require keeps it for every other name.
    const calls = [];
    const earlier = function (...args) {
      calls.push({ self: this, args });
      return "module:" + args[0];
    };
    const withRequire = newPage(script, { require: earlier });
    const w2 = withRequire.window;
    assert.equal(w2.require("fs", "extra"), "module:fs");
    assert.equal(calls[0].self, w2);
    assert.deepEqual(calls[0].args, ["fs", "extra"]);
    const other = {};
    w2.require.call(other, "path");
    assert.equal(calls[1].self, other);
    assert.equal(w2.require("electron").ipcRenderer, w2.ipcRenderer);
    assert.equal(calls.length, 2);

    // An earlier require that is not a function is kept but not called.
    const notFunction = newPage(script, { require: { x: 1 } });
    assert.throws(() => notFunction.window.require("fs"), { message: "Cannot find module 'fs'" });
  },

  version_is_filled_in(script, expectedFile) {
    const expected = JSON.parse(fs.readFileSync(expectedFile, "utf8"));
    const page = newPage(script);
    assert.equal(page.window.halviNative.version, expected);
  },
};

async function main(argv) {
  if (argv[0] === "--list") {
    process.stdout.write(Object.keys(scenarios).sort().join("\n") + "\n");
    return 0;
  }
  const [scriptPath, name, extra] = argv;
  const scenario = scenarios[name];
  if (!scenario) {
    process.stderr.write("unknown scenario " + name + "\n");
    return 2;
  }
  const script = fs.readFileSync(scriptPath, "utf8");
  await scenario(script, extra);
  return 0;
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (e) => {
    process.stderr.write((e && e.stack) || String(e));
    process.stderr.write("\n");
    process.exit(1);
  },
);
