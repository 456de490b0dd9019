// Runs a local page (ui/index.html or ui/settings.html) in jsdom with the
// shell's IPC object, fetch, the clipboard and the timers replaced by test
// doubles, and checks one behaviour of its script. A fast check of the page
// logic beside the tests of the real program.
//   node pages_harness.js <ui-folder> <scenario> [<build settings as JSON>]
//   node pages_harness.js --list
// Needs jsdom (Debian: node-jsdom, found through NODE_PATH=/usr/share/nodejs).
"use strict";

const path = require("path");
const assert = require("assert").strict;

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
};

// A promise with its resolve and reject at hand.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Timers that run only when the test moves the clock.
class Clock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.timers = new Map();
  }
  install(window) {
    window.setTimeout = (fn, ms) => this.add(fn, ms, false);
    window.setInterval = (fn, ms) => this.add(fn, ms, true);
    window.clearTimeout = (id) => this.timers.delete(id);
    window.clearInterval = (id) => this.timers.delete(id);
  }
  add(fn, ms, repeat) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, { fn, at: this.now + delay, delay, repeat });
    return id;
  }
  pending() {
    return [...this.timers.values()].map((t) => ({ in: t.at - this.now, delay: t.delay, repeat: t.repeat }));
  }
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let next = null;
      for (const [id, t] of this.timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      const [id, t] = next;
      this.now = t.at;
      if (t.repeat) t.at += t.delay || 1;
      else this.timers.delete(id);
      t.fn();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

// Loads a page. `commands` maps a command name to a function (args) -> value
// or promise; a missing command rejects like the shell's refusal.
async function openPage(ui, file, { commands = {}, fetch, clipboard } = {}) {
  const { JSDOM, VirtualConsole } = require("jsdom");
  const utils = require("jsdom/lib/jsdom/living/generated/utils");
  const { serializeURL } = require("whatwg-url");
  const clock = new Clock();
  const calls = [];
  const fetches = [];
  const navigations = [];
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (e) => errors.push(e));
  const url = "file://" + path.resolve(ui, file);
  const dom = await JSDOM.fromFile(path.resolve(ui, file), {
    url,
    runScripts: "dangerously",
    resources: "usable",
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      clock.install(window);
      window.__HALVI_IPC__ = {
        invoke(command, args) {
          // Plain objects of this realm, as the shell's JSON transport gives.
          const copy = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
          calls.push({ command, args: copy });
          const handler = commands[command];
          if (!handler) return Promise.reject("unknown command `" + command + "`");
          try {
            return Promise.resolve(handler(copy));
          } catch (e) {
            return Promise.reject(e);
          }
        },
      };
      window.fetch = (address, options) => {
        fetches.push({ address: String(address), options: JSON.parse(JSON.stringify(options)) });
        return fetch ? fetch(address, options) : new Promise(() => {});
      };
      if (clipboard !== undefined) Object.defineProperty(window.navigator, "clipboard", { value: clipboard });
      utils.implForWrapper(window.location)._locationObjectNavigate = (target, { replacement = false } = {}) => {
        navigations.push({ url: serializeURL(target), replacement });
      };
    },
  });
  // External scripts (settings.js) load asynchronously.
  await new Promise((resolve) => {
    if (dom.window.document.readyState === "complete") resolve();
    else dom.window.addEventListener("load", resolve);
  });
  await settle();
  const page = {
    dom,
    window: dom.window,
    document: dom.window.document,
    clock,
    calls,
    fetches,
    navigations,
    errors,
    $: (id) => dom.window.document.getElementById(id),
    text: (id) => dom.window.document.getElementById(id).textContent,
    commandsCalled: () => calls.map((c) => c.command),
    click: async (id) => {
      dom.window.document.getElementById(id).click();
      await settle();
    },
  };
  return page;
}

const START = "index.html";
const SETTINGS = "settings.html";
const OFFLINE = "No internet connection. Halvi will open as soon as you are back online.";
const OPENING = "Opening your POS…";

function startState(page) {
  return {
    spinner: !page.$("spinner").hidden,
    actions: !page.$("actions").hidden,
    status: page.text("status"),
  };
}

function settingsResult(overrides = {}, settings = {}) {
  return Object.assign(
    {
      connected: false,
      logDir: "/home/me/.local/state/example.halvi.desktop/logs",
      machineId: "ab".repeat(32),
      os: "linux",
      settings: Object.assign(
        {
          autostart: true,
          customUrl: "",
          keepInTray: true,
          orderPopups: false,
          pos: "beta",
          trayHintShown: true,
          zoom: 1.25,
        },
        settings,
      ),
      topics: [],
      version: "3.1.1",
    },
    overrides,
  );
}

function formState(page) {
  const pos = [...page.document.querySelectorAll('input[name="pos"]')].filter((r) => r.checked).map((r) => r.value);
  return {
    pos,
    custom: page.$("custom").value,
    autostart: page.$("autostart").checked,
    tray: page.$("tray").checked,
    popups: page.$("popups").checked,
  };
}

function toastState(page) {
  const t = page.$("toast");
  return { shown: !t.hidden, text: t.textContent, error: t.classList.contains("error") };
}

function rows(page, panel) {
  return [...page.$(panel).children].map((el) => {
    if (el.className === "empty") return { empty: el.textContent };
    const name = el.querySelector(".name");
    const badge = el.querySelector(".badge");
    const sub = el.querySelector(".sub");
    return {
      name: name.textContent,
      badge: badge ? badge.textContent : null,
      sub: sub ? sub.textContent : null,
      button: el.querySelector("button").textContent,
    };
  });
}

function setBox(page, id, checked) {
  page.$(id).checked = checked;
}

const scenarios = {
  // ---- start page ----

  async start_page_layout(ui) {
    const page = await openPage(ui, START, { commands: { hv_start_url: () => new Promise(() => {}) } });
    const d = page.document;
    assert.equal(d.documentElement.lang, "en");
    assert.equal(d.title, "Halvi");
    assert.equal(d.characterSet, "UTF-8");
    assert.equal(d.querySelector('meta[name="viewport"]').content, "width=device-width, initial-scale=1");
    assert.equal(d.querySelector('link[rel="stylesheet"]').getAttribute("href"), "app.css");
    const img = d.querySelector("img");
    assert.equal(img.getAttribute("src"), "mark.svg");
    assert.equal(img.alt, "Halvi");
    assert.equal(d.querySelector("h1").textContent, "Halvi");
    assert.equal(page.$("retry").textContent, "Try again");
    assert.ok(page.$("retry").classList.contains("primary"));
    assert.equal(page.$("settings").textContent, "Settings");
    assert.ok(page.$("status").classList.contains("muted"));
    // The order of the block's items.
    const ids = [...img.parentElement.children].map((el) => el.id || el.tagName.toLowerCase());
    assert.deepEqual(ids, ["img", "h1", "spinner", "status", "actions"]);
    assert.deepEqual(startState(page), { spinner: true, actions: false, status: OPENING });
  },

  async start_page_probe_addresses(ui) {
    const cases = [
      ["https://pos.halvi.example/", "https://pos.halvi.example/"],
      [
        "https://app.halvi.example/launch?electron=28&shell=webkitgtk&version=3.1.1&machineId=ab",
        "https://app.halvi.example/",
      ],
      ["https://pos.halvi.example/shop?table=4#top", "https://pos.halvi.example/shop"],
      ["https://pos.halvi.example/shop#top", "https://pos.halvi.example/shop#top"],
      ["https://pos.halvi.example/launch#x", "https://pos.halvi.example/launch#x"],
      ["https://pos.halvi.example/launch/more?x=1", "https://pos.halvi.example/launch/more"],
      ["https://pos.halvi.example/launch", "https://pos.halvi.example/"],
      ["https://pos.halvi.example:8443/a/launch?b", "https://pos.halvi.example:8443/a/"],
    ];
    for (const [address, probe] of cases) {
      const page = await openPage(ui, START, {
        commands: { hv_start_url: () => address },
        fetch: () => Promise.resolve({ status: 200, type: "opaque" }),
      });
      assert.equal(page.fetches.length, 1, address);
      assert.equal(page.fetches[0].address, probe, address);
      assert.deepEqual(page.fetches[0].options, { mode: "no-cors", cache: "no-store" });
      // The window opens the full address, replacing the start page.
      assert.equal(page.navigations.length, 1, address);
      assert.equal(page.navigations[0].url, new page.window.URL(address).href);
      assert.equal(page.navigations[0].replacement, true);
      assert.deepEqual(page.calls, [{ command: "hv_start_url", args: {} }]);
    }
  },

  async start_page_any_answer_opens(ui) {
    for (const status of [404, 500, 0]) {
      const page = await openPage(ui, START, {
        commands: { hv_start_url: () => "https://pos.halvi.example/" },
        fetch: () => Promise.resolve({ status, ok: false }),
      });
      assert.equal(page.navigations.length, 1, String(status));
      assert.equal(startState(page).actions, false);
    }
  },

  async start_page_no_time_limit(ui) {
    const page = await openPage(ui, START, { commands: { hv_start_url: () => "https://pos.halvi.example/" } });
    assert.equal(page.fetches.length, 1);
    assert.deepEqual(page.clock.pending(), []);
    await page.clock.advance(120000);
    assert.deepEqual(startState(page), { spinner: true, actions: false, status: OPENING });
    assert.equal(page.navigations.length, 0);
  },

  async start_page_offline_and_retry(ui) {
    let online = false;
    const page = await openPage(ui, START, {
      commands: { hv_start_url: () => "https://pos.halvi.example/" },
      fetch: () => (online ? Promise.resolve({ status: 200 }) : Promise.reject(new TypeError("Load failed"))),
    });
    assert.deepEqual(startState(page), { spinner: false, actions: true, status: OFFLINE });
    assert.deepEqual(page.clock.pending(), [{ in: 5000, delay: 5000, repeat: false }]);
    assert.equal(page.navigations.length, 0);
    // Nothing happens before 5 s; then it tries again, and again.
    await page.clock.advance(4999);
    assert.equal(page.fetches.length, 1);
    await page.clock.advance(1);
    assert.equal(page.fetches.length, 2);
    assert.deepEqual(page.commandsCalled(), ["hv_start_url", "hv_start_url"]);
    await page.clock.advance(5000);
    assert.equal(page.fetches.length, 3);
    assert.deepEqual(startState(page), { spinner: false, actions: true, status: OFFLINE });
    // Back online: the next retry opens the POS, and the retries stop.
    online = true;
    await page.clock.advance(5000);
    assert.equal(page.navigations.length, 1);
    assert.equal(page.navigations[0].url, "https://pos.halvi.example/");
    assert.deepEqual(page.clock.pending(), []);
    assert.deepEqual(page.errors, []);
  },

  async start_page_failures_all_go_offline(ui) {
    // [commands, whether the address is requested]
    const failures = [
      [{ hv_start_url: () => Promise.reject("not allowed") }, false],
      [{ hv_start_url: () => Promise.reject(new Error("boom")) }, false],
      [{}, false], // the shell does not know the command
      [{ hv_start_url: () => null }, false],
      [{ hv_start_url: () => 42 }, false],
      [{ hv_start_url: () => "" }, false],
      [{ hv_start_url: () => "::not an address::" }, true],
    ];
    for (const [commands, requested] of failures) {
      const page = await openPage(ui, START, {
        commands,
        fetch: (address) => {
          // What a web view does with an address it cannot request.
          try {
            new URL(address);
          } catch (e) {
            return Promise.reject(new TypeError("Invalid URL"));
          }
          return Promise.resolve({ status: 200 });
        },
      });
      assert.equal(page.fetches.length, requested ? 1 : 0);
      assert.deepEqual(startState(page), { spinner: false, actions: true, status: OFFLINE });
      assert.equal(page.navigations.length, 0);
      assert.equal(page.clock.pending().length, 1);
    }
  },

  async start_page_try_again_and_online_run_beside_the_retry(ui) {
    let answer = null; // null: fail; a deferred: hold
    const page = await openPage(ui, START, {
      commands: { hv_start_url: () => "https://pos.halvi.example/" },
      fetch: () => (answer ? answer.promise : Promise.reject(new TypeError("Load failed"))),
    });
    assert.equal(startState(page).actions, true);
    await page.clock.advance(2000);
    // "Try again": a new attempt at once, shown as such; the pending retry stays.
    answer = deferred();
    await page.click("retry");
    assert.equal(page.fetches.length, 2);
    assert.deepEqual(startState(page), { spinner: true, actions: false, status: OPENING });
    assert.deepEqual(page.clock.pending(), [{ in: 3000, delay: 5000, repeat: false }]);
    // The pending retry runs beside it.
    await page.clock.advance(3000);
    assert.equal(page.fetches.length, 3);
    // A failure restarts the 5-second wait from that failure.
    answer.reject(new TypeError("Load failed"));
    answer = null;
    await settle();
    await page.clock.advance(1000);
    assert.deepEqual(startState(page), { spinner: false, actions: true, status: OFFLINE });
    assert.deepEqual(page.clock.pending(), [{ in: 4000, delay: 5000, repeat: false }]);
    // The window's "online" event starts an attempt too.
    answer = deferred();
    page.window.dispatchEvent(new page.window.Event("online"));
    await settle();
    assert.equal(page.fetches.length, 4);
    assert.deepEqual(startState(page), { spinner: true, actions: false, status: OPENING });
    answer.resolve({ status: 404 });
    await settle();
    assert.equal(page.navigations.length, 1);
  },

  async start_page_settings_button(ui) {
    for (const outcome of [() => null, () => Promise.reject("refused"), undefined]) {
      const commands = { hv_start_url: () => Promise.reject("offline") };
      if (outcome) commands.hv_open_settings = outcome;
      const page = await openPage(ui, START, { commands });
      await page.clock.advance(1000);
      await page.click("settings");
      assert.deepEqual(page.calls[page.calls.length - 1], { command: "hv_open_settings", args: {} });
      // The page and its retry are untouched.
      assert.deepEqual(startState(page), { spinner: false, actions: true, status: OFFLINE });
      assert.deepEqual(page.clock.pending(), [{ in: 4000, delay: 5000, repeat: false }]);
      assert.deepEqual(page.errors, []);
    }
  },

  // ---- settings page ----

  async settings_page_layout(ui, build) {
    const page = await openPage(ui, SETTINGS, { commands: {} });
    const d = page.document;
    assert.equal(d.documentElement.lang, "en");
    assert.equal(d.title, "Halvi settings");
    assert.equal(d.querySelector('meta[name="viewport"]').content, "width=device-width, initial-scale=1");
    assert.equal(d.querySelector('link[rel="stylesheet"]').getAttribute("href"), "app.css");
    assert.equal(d.querySelector("header img").getAttribute("src"), "mark.svg");
    assert.equal(d.querySelector("header img").alt, "Halvi");
    assert.equal(d.querySelector("h1").textContent, "Settings");
    assert.equal(page.text("about"), "");
    assert.ok(page.$("about").classList.contains("muted"));
    // The script comes last in the body.
    const scripts = d.querySelectorAll("script");
    assert.equal(scripts.length, 1);
    assert.equal(scripts[0].getAttribute("src"), "settings.js");
    assert.equal(d.body.lastElementChild, scripts[0]);
    assert.deepEqual(
      [...d.querySelectorAll("h2")].map((h) => h.textContent),
      ["Orders", "Printers on this computer", "Network printers", "Which POS opens", "App", "Support"],
    );
    assert.equal(page.text("conn"), "");
    assert.ok(d.body.textContent.includes(
      "New online orders and print jobs for this computer arrive here. It connects after you sign in to the POS.",
    ));
    assert.deepEqual(rows(page, "printers"), [{ empty: "Looking for printers…" }]);
    assert.equal(page.text("refresh"), "Refresh");
    assert.ok(d.body.textContent.includes(
      "Add a printer in your system's printer settings first, then pick it in the POS under Settings → Printers, " +
        "Connection “Direct”.",
    ));
    assert.deepEqual(rows(page, "network"), [{ empty: "Scan your network for printers on port 9100." }]);
    assert.equal(page.text("scan"), "Scan network");
    assert.equal(page.$("ip").type, "text");
    assert.equal(page.$("ip").placeholder, "192.168.1.50");
    assert.equal(page.text("testip"), "Test print");
    const choices = [...d.querySelectorAll('input[name="pos"]')].map((r) => [
      r.type,
      r.value,
      r.parentElement.querySelector(".name").textContent,
    ]);
    assert.deepEqual(choices, [
      ["radio", "beta", "Halvi POS"],
      ["radio", "production", "Old POS"],
      ["radio", "custom", "Custom address"],
    ]);
    assert.equal(page.$("custom").type, "url");
    // The hosts shown are those of the build settings.
    assert.equal(page.$("custom").placeholder, "https://…" + build.vendorDomain);
    assert.deepEqual(
      [...d.querySelectorAll('input[name="pos"]')].map((r) => {
        const sub = r.parentElement.querySelector(".sub");
        return sub && sub.textContent;
      }),
      [build.defaultPosHost + " (default)", build.launchHost, null],
    );
    const boxes = ["autostart", "tray", "popups"].map((id) => [
      page.$(id).type,
      page.$(id).parentElement.querySelector(".name").textContent,
      page.$(id).parentElement.querySelector(".sub").textContent,
    ]);
    assert.deepEqual(boxes, [
      [
        "checkbox",
        "Start with the computer",
        "Opens Halvi in the tray when you sign in to the computer, so orders print without opening it.",
      ],
      ["checkbox", "Keep running when the window is closed", "Orders keep printing. Quit from the tray icon."],
      [
        "checkbox",
        "Order window for new online orders",
        "Opens a small window on top when a customer places an order.",
      ],
    ]);
    assert.equal(page.text("save"), "Save");
    assert.ok(page.$("save").classList.contains("primary"));
    assert.equal(page.$("mid").tagName, "CODE");
    assert.equal(page.$("logs").tagName, "CODE");
    assert.equal(page.text("copy"), "Copy");
    assert.equal(page.$("toast").hidden, true);
  },

  async settings_page_load_order(ui) {
    const page = await openPage(ui, SETTINGS, {
      commands: { hv_settings_get: () => settingsResult(), hv_list_printers: () => [] },
    });
    assert.deepEqual(page.calls, [
      { command: "hv_settings_get", args: {} },
      { command: "hv_list_printers", args: {} },
    ]);
    assert.deepEqual(page.clock.pending(), [{ in: 5000, delay: 5000, repeat: true }]);
  },

  async settings_page_render(ui) {
    const page = await openPage(ui, SETTINGS, {
      commands: {
        hv_settings_get: () =>
          settingsResult({}, { pos: "production", autostart: false, keepInTray: true, orderPopups: true }),
      },
    });
    assert.equal(page.text("about"), "Halvi desktop 3.1.1");
    assert.equal(page.text("conn"), "Not connected");
    assert.equal(page.$("conn").className, "name bad");
    assert.equal(page.text("mid"), "ab".repeat(32));
    assert.equal(page.text("logs"), "/home/me/.local/state/example.halvi.desktop/logs");
    assert.deepEqual(formState(page), { pos: ["production"], custom: "", autostart: false, tray: true, popups: true });

    const cases = [
      [{ pos: "custom", customUrl: "https://x.halvi.example/" }, ["custom"], "https://x.halvi.example/"],
      [{ pos: "beta" }, ["beta"], ""],
      [{ pos: "nightly" }, [], ""],
      [{ pos: "Beta" }, [], ""],
      [{ pos: "custom", customUrl: undefined }, ["custom"], ""],
    ];
    for (const [settings, pos, custom] of cases) {
      const p = await openPage(ui, SETTINGS, {
        commands: { hv_settings_get: () => settingsResult({ connected: true }, settings) },
      });
      assert.deepEqual(formState(p).pos, pos, JSON.stringify(settings));
      assert.equal(formState(p).custom, custom);
      assert.equal(p.text("conn"), "Connected");
      assert.equal(p.$("conn").className, "name ok");
    }
  },

  async settings_page_save(ui) {
    const sets = [];
    let gets = 0;
    const page = await openPage(ui, SETTINGS, {
      commands: {
        hv_settings_get: () => (gets++, settingsResult({}, { future: "kept" })),
        hv_settings_set: (args) => (sets.push(args), null),
      },
    });
    const custom = page.$("custom");
    custom.focus();
    await settle();
    assert.deepEqual(formState(page).pos, ["custom"]);
    custom.value = "  https://shop.halvi.example/  ";
    setBox(page, "autostart", false);
    setBox(page, "popups", true);
    await page.click("save");
    assert.equal(sets.length, 1);
    assert.deepEqual(sets[0], {
      settings: {
        autostart: false,
        customUrl: "https://shop.halvi.example/",
        future: "kept",
        keepInTray: true,
        orderPopups: true,
        pos: "custom",
        trayHintShown: true,
        zoom: 1.25,
      },
    });
    // Saved, then the page is filled again from a new result.
    assert.deepEqual(toastState(page), { shown: true, text: "Saved", error: false });
    assert.equal(gets, 2);

    // No radio checked: "beta".
    for (const radio of page.document.querySelectorAll('input[name="pos"]')) radio.checked = false;
    await page.click("save");
    assert.equal(sets[1].settings.pos, "beta");
  },

  async settings_page_save_before_the_first_result(ui) {
    const sets = [];
    const page = await openPage(ui, SETTINGS, {
      commands: {
        hv_settings_get: () => new Promise(() => {}),
        hv_settings_set: (args) => (sets.push(args), null),
      },
    });
    await page.click("save");
    assert.deepEqual(sets, [
      { settings: { pos: "beta", customUrl: "", autostart: false, keepInTray: false, orderPopups: false } },
    ]);
  },

  async settings_page_save_refused(ui) {
    const refusal = "Custom address must start with https:// and be on halvi.example";
    for (const reject of [() => Promise.reject(refusal), () => Promise.reject(new Error(refusal))]) {
      let gets = 0;
      const page = await openPage(ui, SETTINGS, {
        commands: { hv_settings_get: () => (gets++, settingsResult()), hv_settings_set: reject },
      });
      page.$("custom").focus();
      page.$("custom").value = "https://other.example/";
      setBox(page, "tray", false);
      const before = formState(page);
      await page.click("save");
      assert.deepEqual(toastState(page), { shown: true, text: refusal, error: true });
      // The form keeps what the user entered; nothing is filled again.
      assert.deepEqual(formState(page), before);
      assert.equal(gets, 1);
      // The button stays usable.
      assert.equal(page.$("save").disabled, false);
    }
  },

  async settings_page_toast_replacement(ui) {
    const page = await openPage(ui, SETTINGS, {
      commands: { hv_test_print: () => Promise.reject("Port must be a number") },
    });
    await page.click("testip"); // empty field: error toast, nothing called
    assert.deepEqual(toastState(page), { shown: true, text: "Enter the printer IP address", error: true });
    await page.clock.advance(2000);
    page.$("ip").value = "127.0.0.9:x";
    await page.click("testip");
    assert.deepEqual(toastState(page), { shown: true, text: "Port must be a number", error: true });
    // The second toast gets its own 3.5 s.
    await page.clock.advance(3000);
    assert.equal(toastState(page).shown, true);
    await page.clock.advance(499);
    assert.equal(toastState(page).shown, true);
    await page.clock.advance(1);
    assert.equal(toastState(page).shown, false);
  },

  async settings_page_test_address(ui) {
    let answer = null;
    const page = await openPage(ui, SETTINGS, {
      commands: { hv_test_print: () => (answer = deferred()).promise },
    });
    for (const blank of ["", "   ", "\t\n"]) {
      page.$("ip").value = blank;
      await page.click("testip");
      assert.deepEqual(toastState(page), { shown: true, text: "Enter the printer IP address", error: true });
    }
    assert.equal(page.commandsCalled().includes("hv_test_print"), false);
    page.$("ip").value = "  127.0.0.5:9101 ";
    await page.click("testip");
    assert.deepEqual(page.calls[page.calls.length - 1], {
      command: "hv_test_print",
      args: { kind: "network", target: "127.0.0.5:9101" },
    });
    // Not disabled during the test.
    assert.equal(page.$("testip").disabled, false);
    answer.resolve("Test page sent");
    await settle();
    assert.deepEqual(toastState(page), { shown: true, text: "Test page sent", error: false });
  },

  async settings_page_printers(ui) {
    const lists = [
      [],
      [
        { name: "Kitchen", displayName: "Kitchen", description: "", status: 0, isDefault: false, kind: "system" },
        { name: "Bar", displayName: "Bar", description: "", status: 0, isDefault: true, kind: "system" },
      ],
    ];
    let n = 0;
    let fail = false;
    const tests = [];
    let pending = null;
    const page = await openPage(ui, SETTINGS, {
      commands: {
        hv_list_printers: () => (fail ? Promise.reject("boom") : lists[n++]),
        hv_test_print: (args) => {
          tests.push(args);
          return (pending = deferred()).promise;
        },
      },
    });
    assert.deepEqual(rows(page, "printers"), [{ empty: "No printers are installed on this computer." }]);
    await page.click("refresh");
    assert.deepEqual(rows(page, "printers"), [
      { name: "Kitchen", badge: null, sub: null, button: "Test print" },
      { name: "Bar Default", badge: "Default", sub: null, button: "Test print" },
    ]);
    // A failed listing leaves the panel as it was, without a message.
    fail = true;
    await page.click("refresh");
    assert.equal(rows(page, "printers").length, 2);
    assert.equal(toastState(page).shown, false);

    const button = page.$("printers").querySelectorAll("button")[1];
    button.click();
    await settle();
    assert.deepEqual(tests, [{ kind: "system", target: "Bar" }]);
    assert.equal(button.disabled, true);
    pending.resolve("Test page sent");
    await settle();
    assert.equal(button.disabled, false);
    assert.deepEqual(toastState(page), { shown: true, text: "Test page sent", error: false });
    button.click();
    await settle();
    pending.reject('Printer "Bar" is not installed on this computer');
    await settle();
    assert.equal(button.disabled, false);
    assert.deepEqual(toastState(page), {
      shown: true,
      text: 'Printer "Bar" is not installed on this computer',
      error: true,
    });
  },

  async settings_page_failed_listing_at_load(ui) {
    const page = await openPage(ui, SETTINGS, { commands: { hv_list_printers: () => Promise.reject("x") } });
    assert.deepEqual(rows(page, "printers"), [{ empty: "Looking for printers…" }]);
    assert.equal(page.text("about"), "");
    assert.equal(page.text("conn"), "");
  },

  async settings_page_scan(ui) {
    let answer = null;
    const tests = [];
    const page = await openPage(ui, SETTINGS, {
      commands: {
        hv_scan_network: () => (answer = deferred()).promise,
        hv_test_print: (args) => (tests.push(args), "Test page sent"),
      },
    });
    assert.equal(page.commandsCalled().includes("hv_scan_network"), false);
    await page.click("scan");
    assert.equal(page.$("scan").disabled, true);
    assert.deepEqual(rows(page, "network"), [{ empty: "Scanning your network… this takes a few seconds." }]);
    answer.resolve([
      { banner: "", ip: "127.0.0.5", port: 9100, status: "open" },
      { banner: "", ip: "127.0.0.7", port: 9100, status: "open" },
    ]);
    await settle();
    assert.equal(page.$("scan").disabled, false);
    const sub = "Port 9100 · use this IP in the POS with Connection “Network”";
    assert.deepEqual(rows(page, "network"), [
      { name: "127.0.0.5", badge: null, sub, button: "Test print" },
      { name: "127.0.0.7", badge: null, sub, button: "Test print" },
    ]);
    page.$("network").querySelectorAll("button")[1].click();
    await settle();
    assert.deepEqual(tests, [{ kind: "network", target: "127.0.0.7:9100" }]);
    assert.deepEqual(toastState(page), { shown: true, text: "Test page sent", error: false });

    await page.click("scan");
    answer.resolve([]);
    await settle();
    assert.deepEqual(rows(page, "network"), [{ empty: "No printers answered on port 9100." }]);

    // A failed scan leaves the scanning line and enables the button again.
    await page.click("scan");
    answer.reject("scan failed");
    await settle();
    assert.deepEqual(rows(page, "network"), [{ empty: "Scanning your network… this takes a few seconds." }]);
    assert.equal(page.$("scan").disabled, false);
    assert.equal(toastState(page).text, "Test page sent");
  },

  async settings_page_refresh_touches_only_the_connection(ui) {
    let result = settingsResult();
    let gets = 0;
    const page = await openPage(ui, SETTINGS, {
      commands: { hv_settings_get: () => (gets++, result) },
    });
    // The user edits the form; the order connection comes up meanwhile.
    page.$("custom").focus();
    page.$("custom").value = "https://typing.halvi.example/";
    setBox(page, "autostart", false);
    const edited = formState(page);
    result = settingsResult(
      { connected: true, version: "9.9.9", machineId: "cd".repeat(32), logDir: "/elsewhere" },
      { pos: "production", autostart: true, orderPopups: true },
    );
    await page.clock.advance(5000);
    assert.equal(gets, 2);
    assert.equal(page.text("conn"), "Connected");
    assert.equal(page.$("conn").className, "name ok");
    assert.deepEqual(formState(page), edited);
    assert.equal(page.text("about"), "Halvi desktop 3.1.1");
    assert.equal(page.text("mid"), "ab".repeat(32));
    assert.equal(page.text("logs"), "/home/me/.local/state/example.halvi.desktop/logs");
    // Every 5 s, also while the refresh fails.
    result = null;
    await page.clock.advance(5000);
    assert.equal(page.text("conn"), "Connected");
    result = settingsResult({ connected: false });
    await page.clock.advance(5000);
    assert.equal(gets, 4);
    assert.equal(page.text("conn"), "Not connected");
    assert.equal(page.$("conn").className, "name bad");
  },

  async settings_page_copy(ui) {
    const written = [];
    const outcomes = [
      [{ writeText: (t) => (written.push(t), Promise.resolve()) }, "Copied", false],
      [{ writeText: () => Promise.reject(new Error("denied")) }, "Select the ID and copy it", true],
      [{}, "Select the ID and copy it", true],
      [undefined, "Select the ID and copy it", true],
    ];
    for (const [clipboard, text, error] of outcomes) {
      const page = await openPage(ui, SETTINGS, {
        commands: { hv_settings_get: () => settingsResult() },
        clipboard,
      });
      await page.click("copy");
      assert.deepEqual(toastState(page), { shown: true, text, error });
    }
    assert.deepEqual(written, ["ab".repeat(32)]);
  },
};

async function main(argv) {
  if (argv[0] === "--list") {
    process.stdout.write(Object.keys(scenarios).sort().join("\n") + "\n");
    return 0;
  }
  const [ui, name, build] = argv;
  const scenario = scenarios[name];
  if (!scenario) {
    process.stderr.write("unknown scenario " + name + "\n");
    return 2;
  }
  await scenario(ui, build === undefined ? {} : JSON.parse(build));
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
