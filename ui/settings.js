(function () {
  "use strict";

  // The shell's page-side IPC object: invoke(command, args) -> promise.
  function invoke(command, args) {
    var ipc = window.__HALVI_IPC__;
    if (!ipc || typeof ipc.invoke !== "function") return Promise.reject(new Error("IPC is not available"));
    try {
      return Promise.resolve(ipc.invoke(command, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function $(id) {
    return document.getElementById(id);
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  // A rejection as a person reads it: the message of an Error, else the value.
  function errorText(e) {
    if (e && typeof e === "object" && typeof e.message === "string") return e.message;
    return text(e);
  }

  function nothing() {}

  // The settings of the latest hv_settings_get result shown, and the toast's timer.
  var current = null;
  var toastTimer = null;

  function toast(message, isError) {
    var t = $("toast");
    t.textContent = message;
    t.className = isError ? "error" : "";
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      t.hidden = true;
    }, 3500);
  }

  function showOutcome(promise) {
    return promise.then(
      function (message) {
        toast(text(message), false);
      },
      function (e) {
        toast(errorText(e), true);
      }
    );
  }

  function emptyLine(message) {
    var line = document.createElement("div");
    line.className = "empty";
    line.textContent = message;
    return line;
  }

  function printerRow(name, sub, test, badge) {
    var row = document.createElement("div");
    row.className = "row";
    var body = document.createElement("div");
    body.className = "text";
    var nameLine = document.createElement("div");
    nameLine.className = "name";
    nameLine.textContent = name;
    if (badge) {
      var b = document.createElement("span");
      b.className = "badge";
      b.textContent = badge;
      nameLine.appendChild(document.createTextNode(" "));
      nameLine.appendChild(b);
    }
    body.appendChild(nameLine);
    if (sub) {
      var subLine = document.createElement("div");
      subLine.className = "sub";
      subLine.textContent = sub;
      body.appendChild(subLine);
    }
    var button = document.createElement("button");
    button.textContent = "Test print";
    button.addEventListener("click", function () {
      button.disabled = true;
      showOutcome(
        new Promise(function (resolve) {
          resolve(test());
        })
      ).then(function () {
        button.disabled = false;
      });
    });
    row.appendChild(body);
    row.appendChild(button);
    return row;
  }

  function loadPrinters() {
    invoke("hv_list_printers").then(function (list) {
      if (!Array.isArray(list)) return;
      var panel = $("printers");
      panel.textContent = "";
      if (list.length === 0) {
        panel.appendChild(emptyLine("No printers are installed on this computer."));
        return;
      }
      list.forEach(function (printer) {
        var name = text(printer && printer.name);
        var test = function () {
          return invoke("hv_test_print", { kind: "system", target: name });
        };
        panel.appendChild(printerRow(name, "", test, printer && printer.isDefault === true ? "Default" : ""));
      });
    }, nothing);
  }

  function scan() {
    var button = $("scan");
    var panel = $("network");
    button.disabled = true;
    panel.textContent = "";
    panel.appendChild(emptyLine("Scanning your network… this takes a few seconds."));
    invoke("hv_scan_network")
      .then(function (list) {
        if (!Array.isArray(list)) return;
        panel.textContent = "";
        if (list.length === 0) {
          panel.appendChild(emptyLine("No printers answered on port 9100."));
          return;
        }
        list.forEach(function (result) {
          var ip = text(result && result.ip);
          var port = text(result && result.port);
          var test = function () {
            return invoke("hv_test_print", { kind: "network", target: ip + ":" + port });
          };
          panel.appendChild(
            printerRow(ip, "Port " + port + " · use this IP in the POS with Connection “Network”", test, "")
          );
        });
      }, nothing)
      .then(function () {
        button.disabled = false;
      });
  }

  function status(result) {
    var conn = $("conn");
    var connected = result.connected === true;
    conn.textContent = connected ? "Connected" : "Not connected";
    conn.className = connected ? "name ok" : "name bad";
  }

  function posRadios() {
    return Array.prototype.slice.call(document.querySelectorAll('input[name="pos"]'));
  }

  function render(result) {
    current = result.settings;
    var s = current && typeof current === "object" ? current : {};
    $("about").textContent = "Halvi desktop " + text(result.version);
    status(result);
    $("mid").textContent = text(result.machineId);
    $("logs").textContent = text(result.logDir);
    posRadios().forEach(function (radio) {
      radio.checked = radio.value === s.pos;
    });
    $("custom").value = text(s.customUrl);
    $("autostart").checked = s.autostart === true;
    $("tray").checked = s.keepInTray === true;
    $("popups").checked = s.orderPopups === true;
  }

  function refreshInfo() {
    invoke("hv_settings_get").then(render).catch(nothing);
  }

  function save() {
    var checked = posRadios().filter(function (radio) {
      return radio.checked;
    })[0];
    var settings = {};
    if (current && typeof current === "object") {
      Object.keys(current).forEach(function (key) {
        settings[key] = current[key];
      });
    }
    settings.pos = checked ? checked.value : "beta";
    settings.customUrl = $("custom").value.trim();
    settings.autostart = $("autostart").checked;
    settings.keepInTray = $("tray").checked;
    settings.orderPopups = $("popups").checked;
    invoke("hv_settings_set", { settings: settings }).then(
      function () {
        toast("Saved", false);
        refreshInfo();
      },
      function (e) {
        toast(errorText(e), true);
      }
    );
  }

  function testAddress() {
    var target = $("ip").value.trim();
    if (!target) {
      toast("Enter the printer IP address", true);
      return;
    }
    showOutcome(invoke("hv_test_print", { kind: "network", target: target }));
  }

  function copyId() {
    var id = $("mid").textContent;
    new Promise(function (resolve) {
      resolve(navigator.clipboard.writeText(id));
    }).then(
      function () {
        toast("Copied", false);
      },
      function () {
        toast("Select the ID and copy it", true);
      }
    );
  }

  $("custom").addEventListener("focus", function () {
    posRadios().forEach(function (radio) {
      if (radio.value === "custom") radio.checked = true;
    });
  });
  $("refresh").addEventListener("click", loadPrinters);
  $("scan").addEventListener("click", scan);
  $("testip").addEventListener("click", testAddress);
  $("save").addEventListener("click", save);
  $("copy").addEventListener("click", copyId);

  refreshInfo();
  loadPrinters();
  // Only the connection line follows the timer, so edits in the form stay.
  setInterval(function () {
    invoke("hv_settings_get").then(status).catch(nothing);
  }, 5000);
})();
