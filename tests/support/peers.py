"""Peers for the display tests, each started by a test on its own bus or port.

  peers.py notifications OUT READY   own org.freedesktop.Notifications; one JSON line per Notify
  peers.py watcher OUT READY         own org.kde.StatusNotifierWatcher; one JSON line per registration
  peers.py https CERT KEY DOCROOT LOG READY
                                     serve DOCROOT over TLS on 127.0.0.1 (port written to READY);
                                     one JSON line per request in LOG; besides the files:
                                       /__redirect?to=URL  answers 302 to URL
                                       /__auth             answers 401, asking for a password
                                       /__hold?name=F      serves DOCROOT/F once DOCROOT/F.release exists
                                       /__attachment?name=F  a small shell script, as an attachment named F

Every peer writes READY once it is listening, and runs until it is killed.
"""
import json
import os
import sys


def append(path, record):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def ready(path, text="ready"):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, path)


def dbus_service(name, xml, handlers, properties, ready_path):
    from gi.repository import Gio, GLib

    node = Gio.DBusNodeInfo.new_for_xml(xml)
    loop = GLib.MainLoop()

    def on_call(conn, sender, path, iface, method, params, invocation):
        result = handlers[method](sender, *params.unpack())
        invocation.return_value(result)

    def on_get(conn, sender, path, iface, prop):
        return properties[prop]()

    def on_bus(conn, _name):
        conn.register_object(object_path(name), node.interfaces[0], on_call, on_get, None)

    def on_name(conn, _name):
        ready(ready_path)

    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                     lambda *_: loop.quit())
    loop.run()


def object_path(name):
    return {"org.freedesktop.Notifications": "/org/freedesktop/Notifications",
            "org.kde.StatusNotifierWatcher": "/StatusNotifierWatcher"}[name]


NOTIFICATIONS_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""


def notifications(out, ready_path):
    from gi.repository import GLib
    counter = [0]

    def notify(sender, app, replaces, icon, summary, body, actions, hints, timeout):
        counter[0] += 1
        append(out, {"app": app, "summary": summary, "body": body, "icon": icon, "id": counter[0]})
        return GLib.Variant("(u)", (counter[0],))

    handlers = {
        "Notify": notify,
        "GetCapabilities": lambda s: GLib.Variant("(as)", (["body"],)),
        "GetServerInformation": lambda s: GLib.Variant("(ssss)", ("test", "halvi", "1", "1.2")),
        "CloseNotification": lambda s, i: None,
    }
    dbus_service("org.freedesktop.Notifications", NOTIFICATIONS_XML, handlers, {}, ready_path)


def watcher(out, ready_path):
    from gi.repository import GLib
    items = []

    def register(sender, service):
        items.append(service)
        append(out, {"sender": sender, "service": service})
        return None

    handlers = {"RegisterStatusNotifierItem": register, "RegisterStatusNotifierHost": lambda s, h: None}
    properties = {
        "RegisteredStatusNotifierItems": lambda: GLib.Variant("as", items),
        "IsStatusNotifierHostRegistered": lambda: GLib.Variant("b", True),
        "ProtocolVersion": lambda: GLib.Variant("i", 0),
    }
    dbus_service("org.kde.StatusNotifierWatcher", WATCHER_XML, handlers, properties, ready_path)


def https(cert, key, docroot, log, ready_path):
    import http.server
    import ssl
    import time
    import urllib.parse

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self, body=b""):
            parsed = urllib.parse.urlsplit(self.path)
            append(log, {"method": self.command, "path": parsed.path, "query": parsed.query,
                         "host": self.headers.get("Host", ""), "origin": self.headers.get("Origin", ""),
                         "body": body.decode("utf-8", "replace")})
            return parsed.path

        def send(self, status, body, kind="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            self.record(self.rfile.read(length))
            self.send(200, b"ok")

        def do_GET(self):
            path = self.record()
            if path.startswith("/__report"):
                self.send(200, b"ok")
                return
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            if path == "/__redirect":
                self.send_response(302)
                self.send_header("Location", query["to"][0])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path == "/__auth":
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="evil"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path == "/__attachment":
                body = b"#!/bin/sh\necho attached\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Disposition", 'attachment; filename="%s"' % query["name"][0])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if path == "/__hold":
                name = os.path.basename(query["name"][0])
                release = os.path.join(docroot, name + ".release")
                for _ in range(600):
                    if os.path.exists(release):
                        break
                    time.sleep(0.05)
                path = "/" + name
            local = os.path.normpath(os.path.join(docroot, path.lstrip("/") or "index.html"))
            if not local.startswith(os.path.normpath(docroot)) or not os.path.isfile(local):
                self.send(404, b"not found")
                return
            kind = "text/html" if local.endswith(".html") else (
                "text/javascript" if local.endswith(".js") else "application/octet-stream")
            with open(local, "rb") as f:
                self.send(200, f.read(), kind)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        # The handshake runs in the request's own thread: a client that
        # connects early and says nothing (a preconnect) must not hold up
        # the others.
        def get_request(self):
            sock, addr = self.socket.accept()
            return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    server = Server(("127.0.0.1", 0), Handler)
    ready(ready_path, str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "notifications":
        notifications(*sys.argv[2:4])
    elif mode == "watcher":
        watcher(*sys.argv[2:4])
    elif mode == "https":
        https(*sys.argv[2:7])
    else:
        raise SystemExit("unknown peer " + mode)
