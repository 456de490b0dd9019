// The program with a few test commands beside the real ones, for display
// tests: every page call whose name begins "probe_" is answered here, all
// others go to the program as usual.
//
//   probe_echo                 -> {command, args, window, url} of the call
//   probe_calls                -> how many probe calls arrived before this one
//   probe_open_popup {title, url, onTop, width, height} -> null, once open_popup returned (in a task)
//   probe_set_tray_status      -> null, after set_tray_status ran on a worker
//   probe_notify {title, body} -> null, after notify
#include <atomic>

#include "gtk_shell.hpp"
#include "lib.hpp"
#include "pending.hpp"
#include "runtime.hpp"
#include "ui.hpp"

namespace {

using namespace halvi;

std::atomic<int> probe_calls{0};

Task<> popup_task(AppHandle app, Json args, shell::Responder respond) {
  open_popup(*app, args.value("title", ""), args.value("url", ""), args.value("onTop", false),
             args.value("width", 400.0), args.value("height", 300.0));
  respond(Json(nullptr));
  co_return;
}

Task<> tray_status_task(AppHandle app, shell::Responder respond) {
  set_tray_status(*app);
  respond(Json(nullptr));
  co_return;
}

class ProbeHost final : public shell::Host {
 public:
  ProbeHost(int argc, char** argv) : inner_(gtk::make_host(argc, argv)) {}

  void ready(App& app) { app_ = app.shared_from_this(); }

  void add_single_instance(std::function<void(std::vector<std::string>, std::string)> f) override {
    inner_->add_single_instance(std::move(f));
  }
  void add_file_log(shell::FileLogOptions o) override { inner_->add_file_log(std::move(o)); }
  void add_notifications() override { inner_->add_notifications(); }
  void add_dialogs() override { inner_->add_dialogs(); }
  void add_link_opener() override { inner_->add_link_opener(); }
  void add_autostart(std::vector<std::string> a) override { inner_->add_autostart(std::move(a)); }
  void on_invoke(std::function<void(shell::Invocation)> handler) override {
    inner_->on_invoke([this, handler](shell::Invocation call) {
      if (call.command.rfind("probe_", 0) == 0)
        probe(std::move(call));
      else
        handler(std::move(call));
    });
  }
  void on_setup(std::function<Status(shell::Shell&)> hook) override { inner_->on_setup(std::move(hook)); }
  void on_window_event(std::function<void(shell::Webview&, shell::WindowEvent&)> hook) override {
    inner_->on_window_event(std::move(hook));
  }
  Status build(const AppContext& context) override { return inner_->build(context); }
  shell::Shell& shell() override { return inner_->shell(); }
  Outcome run(std::function<void(shell::RunEvent)> on_event) override { return inner_->run(std::move(on_event)); }
  Status relaunch(const std::vector<std::string>& args) override { return inner_->relaunch(args); }

 private:
  void probe(shell::Invocation call) {
    int before = probe_calls++;
    const Json args = call.args.is_object() ? call.args : Json::object();
    if (call.command == "probe_echo") {
      call.respond(
          Json{{"command", call.command}, {"args", call.args}, {"window", call.window_label}, {"url", call.page_url}});
    } else if (call.command == "probe_calls") {
      call.respond(Json(before));
    } else if (call.command == "probe_open_popup") {
      app_->runtime->spawn(popup_task(app_, args, std::move(call.respond)));
    } else if (call.command == "probe_set_tray_status") {
      app_->runtime->spawn(tray_status_task(app_, std::move(call.respond)));
    } else if (call.command == "probe_notify") {
      notify(*app_, args.value("title", ""), args.value("body", ""));
      call.respond(Json(nullptr));
    } else {
      call.respond(fail("unknown probe `" + call.command + "`"));
    }
  }

  std::unique_ptr<shell::Host> inner_;
  AppHandle app_;
};

}  // namespace

int main(int argc, char** argv) {
  ProbeHost host(argc, argv);
  return halvi::run(host, std::vector<std::string>(argv, argv + argc), [&host](App& app) { host.ready(app); });
}
