// The page API of the hosted POS, recreated inside the web view: the Electron
// style ipcRenderer with named channels, require('electron') and the newer
// window.halviNative. Runs at the start of every top-frame document of the
// main window and of the order popups; it defines nothing on pages outside the
// vendor's domain. The two upper-case placeholders below are filled in by the
// program (development switch, version); the @...@ values by the build.
(function () {
  "use strict";

  var devSwitch = __HV_DEV__;
  var appVersion = __HV_VERSION__;
  var vendorDomain = "@HALVI_VENDOR_DOMAIN@";
  var shellWord = "@HALVI_SHELL_WORD@";
  // The shell's page-side IPC object on window (an object with invoke(cmd, args)).
  var ipcObjectName = "__HALVI_IPC__";

  if (window.__hvBridge) return;

  function isTrusted(protocol, host) {
    if (protocol === "https:") {
      var suffix = "." + vendorDomain;
      return (
        host === vendorDomain ||
        (host.length > suffix.length && host.slice(host.length - suffix.length) === suffix)
      );
    }
    return !!devSwitch && protocol === "http:" && (host === "localhost" || host === "127.0.0.1");
  }

  if (!isTrusted(String(window.location.protocol), String(window.location.hostname))) return;

  function invoke(command, args) {
    var ipc = window[ipcObjectName];
    if (!ipc || typeof ipc.invoke !== "function") {
      return Promise.reject(new Error("Halvi bridge is not ready"));
    }
    try {
      return ipc.invoke(command, args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Channel name -> array of {cb, once} in registration order. No prototype,
  // so channel names such as "constructor" are ordinary keys.
  var listeners = Object.create(null);

  function addListener(channel, cb, once) {
    if (typeof cb !== "function") return;
    var list = listeners[channel];
    var next = list ? list.slice() : [];
    next[next.length] = { cb: cb, once: once };
    listeners[channel] = next;
  }

  function removeListener(channel, cb) {
    var list = listeners[channel];
    if (!list || list.length === 0) return;
    var kept = [];
    for (var i = 0; i < list.length; i++) {
      if (list[i].cb !== cb) kept[kept.length] = list[i];
    }
    listeners[channel] = kept;
  }

  var ipcRenderer = {
    send: function (channel, arg) {
      var name = String(channel);
      var value = arg === undefined ? null : arg;
      Promise.resolve(invoke("hv_send", { channel: name, arg: value })).then(undefined, function (reason) {
        console.warn("[Halvi] " + name + ":", reason);
      });
    },
    on: function (channel, cb) {
      addListener(channel, cb, false);
      return ipcRenderer;
    },
    addListener: function (channel, cb) {
      addListener(channel, cb, false);
      return ipcRenderer;
    },
    once: function (channel, cb) {
      addListener(channel, cb, true);
      return ipcRenderer;
    },
    removeListener: function (channel, cb) {
      removeListener(channel, cb);
      return ipcRenderer;
    },
    off: function (channel, cb) {
      removeListener(channel, cb);
      return ipcRenderer;
    },
    removeAllListeners: function (channel) {
      if (channel) {
        delete listeners[channel];
      } else {
        listeners = Object.create(null);
      }
      return ipcRenderer;
    },
  };

  // Delivers one reply or event. Once-listeners leave the table before any
  // listener runs; the array taken here is the one delivered to, so listeners
  // added or removed meanwhile take effect from the next delivery.
  function emit(channel, payload) {
    var list = listeners[channel];
    if (!list || list.length === 0) return;
    var kept = [];
    for (var i = 0; i < list.length; i++) {
      if (!list[i].once) kept[kept.length] = list[i];
    }
    listeners[channel] = kept;
    for (var j = 0; j < list.length; j++) {
      try {
        list[j].cb.call(ipcRenderer, { sender: null }, payload);
      } catch (e) {
        console.error("[Halvi] listener for " + String(channel), e);
      }
    }
  }

  Object.defineProperty(window, "__hvEmit", {
    value: emit,
    writable: false,
    enumerable: false,
    configurable: false,
  });

  var electron = {
    ipcRenderer: ipcRenderer,
    shell: {
      openExternal: function (url) {
        return invoke("hv_open_external", { url: String(url) });
      },
    },
  };
  var earlierRequire = window.require;
  window.require = function (name) {
    if (name === "electron") return electron;
    if (typeof earlierRequire === "function") return earlierRequire.apply(this, arguments);
    throw new Error("Cannot find module '" + String(name) + "'");
  };

  window.ipcRenderer = ipcRenderer;

  function openSettings() {
    return invoke("hv_open_settings");
  }

  window.halviNative = Object.freeze({
    platform: "desktop",
    shell: shellWord,
    version: appVersion,
    openSettings: openSettings,
    openPrinters: openSettings,
    openStatus: openSettings,
    openSetup: openSettings,
    getStatus: function () {
      return invoke("hv_status");
    },
    activate: function (id) {
      return invoke("hv_activate", { id: String(id) });
    },
    closeWindow: function () {
      return invoke("hv_close_window");
    },
  });

  window.__hvBridge = true;
})();
