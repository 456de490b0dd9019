// The page-side IPC object, window.__HALVI_IPC__. Runs twice in the top frame
// only, before the page's own scripts: in the page's script world and in a
// world of the program's own. The message handler exists only in the
// program's world, which no page script and no frame can reach, so a frame
// of another site has nothing to post to and costs the program nothing.
//
// The two halves talk through events on one element that is never in the
// document (so the page cannot find it, and document.open() keeps its
// listeners), each event handled at once, as a direct call would be. The
// page's half makes the element and hands it over while the document starts,
// before any page script runs, whichever half runs first: each half says
// hello on the window, and the page's half answers the other's hello with
// the element. The half in the program's world holds the window's key and
// posts each call to the handler, key first, so the native side can check it
// (and the size) before reading the rest. window.open of the top frame goes
// the same way (frames and other routes to a new window are refused
// natively). Answers arrive as JSON text and are read in the page's world,
// keys in their written order.
(function () {
  'use strict';
  var hello = '__halvi-ipc-hello__';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers["__HV_IPC_HANDLER__"];
  var toText = String;
  var textOf = function (e) { return toText(e && e.message !== undefined ? e.message : e); };

  if (handler) {
    // The program's world: its built-ins are its own, out of the page's reach.
    var key = "__HV_IPC_KEY__";
    var answer = function (link, id, member, text) {
      var reply = { id: id };
      reply[member] = text;
      link.dispatchEvent(new CustomEvent('answer', { detail: JSON.stringify(reply) }));
    };
    var relay = function (link) {
      link.addEventListener('call', function (e) {
        var call;
        try {
          call = JSON.parse(e.detail);
        } catch (err) {
          return;
        }
        var message = Object.create(null);
        message.key = key;
        if (typeof call.open === 'string') {
          message.open = call.open;
          message.origin = window.location.origin;
          handler.postMessage(JSON.stringify(message)).then(undefined, function () {});
          return;
        }
        message.command = String(call.command);
        message.args = String(call.args);
        message.origin = window.location.origin;
        handler.postMessage(JSON.stringify(message)).then(function (text) {
          answer(link, call.id, 'answer', text);
        }, function (err) {
          answer(link, call.id, 'error', textOf(err));
        });
      });
    };
    var take = function (e) {
      if (!e.relatedTarget) return;
      window.removeEventListener(hello, take, true);
      relay(e.relatedTarget);
      e.relatedTarget.dispatchEvent(new CustomEvent('taken'));
    };
    window.addEventListener(hello, take, true);
    window.dispatchEvent(new MouseEvent(hello));
    return;
  }

  // The page's world: the helpers are taken before any page script can
  // replace them, and calls are prototype-less objects so no page-defined
  // toJSON sees them.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var create = Object.create;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var Pending = Promise;
  var reject = Promise.reject.bind(Promise);
  var Address = URL;
  var Call = CustomEvent;
  var Hello = MouseEvent;
  var link = document.createElement('span');
  var dispatch = Function.prototype.call.bind(EventTarget.prototype.dispatchEvent, link);
  var announce = Function.prototype.call.bind(EventTarget.prototype.dispatchEvent, window);
  var waiting = create(null);
  var next = 0;
  link.addEventListener('answer', function (e) {
    var reply = parse(e.detail);
    var call = waiting[reply.id];
    if (!call) return;
    delete waiting[reply.id];
    if (reply.error !== undefined) call.reject(reply.error);
    else {
      try {
        call.resolve(parse(reply.answer));
      } catch (err) {
        call.reject(textOf(err));
      }
    }
  });
  var introduce = function () { announce(new Hello(hello, { relatedTarget: link })); };
  var greeted = function (e) {
    if (!e.relatedTarget) introduce();
  };
  link.addEventListener('taken', function () { window.removeEventListener(hello, greeted, true); });
  window.addEventListener(hello, greeted, true);
  introduce();
  function send(call) {
    dispatch(new Call('call', { detail: stringify(call) }));
  }

  function invoke(command, args) {
    var call = create(null);
    try {
      call.id = ++next;
      call.command = toText(command);
      call.args = stringify(args === undefined ? null : args);
    } catch (e) {
      return reject(textOf(e));
    }
    if (call.args === undefined) call.args = 'null';
    return new Pending(function (resolve, fail) {
      waiting[call.id] = { resolve: resolve, reject: fail };
      send(call);
    });
  }
  window.open = function (url) {
    var call = create(null);
    try {
      call.open = url === undefined || url === '' ? 'about:blank' : new Address(toText(url), document.baseURI).href;
    } catch (e) {
      return null;
    }
    send(call);
    return null;
  };
  define(window, '__HALVI_IPC__', {
    value: freeze({ invoke: invoke }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
