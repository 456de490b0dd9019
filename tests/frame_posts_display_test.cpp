// Page calls against large bodies in the real program: a frame of another
// site finds no handler to post to, so its large bodies cost the program's
// process nothing while the POS page's own calls keep answering; and the top
// page's own call over the size limit is refused before its body is read.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <fstream>
#include <string>

#include "desktop.hpp"

using namespace halvi;
using namespace halvi::testing;

namespace {

// The top page keeps what its frame reports; the frame says when it is ready.
const char* pos_page = R"(<!doctype html><meta charset="utf-8"><title>POS</title>
<script>
  window.__reports = [];
  window.addEventListener('message', function (e) {
    if (e.data === 'ready') window.__frame = e.source; else window.__reports.push(e.data);
  });
</script>
<body>FRAME</body>)";

// On "go", posts eight bodies of 64 MB, one after the other, to the message
// handler wherever the frame can find one, and reports what it found and
// each answer.
const char* frame_page = R"(<!doctype html><script>
  var size = 64 * 1024 * 1024, count = 8;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.halvi;
  var report = {handler: handler ? 'present' : 'absent', answers: []};
  try { parent.__HALVI_IPC__.invoke('probe_echo', {}); report.parent = 'reached'; }
  catch (e) { report.parent = 'blocked'; }
  function post(i) {
    if (!handler || i === count) { parent.postMessage(JSON.stringify(report), '*'); return; }
    // Keyless: plain text, or the shape of a call with a key the frame made up.
    var body = i % 2 ? 'x'.repeat(size) : JSON.stringify({key: '0'.repeat(48), command: 'probe_echo'}) + ' '.repeat(size);
    handler.postMessage(body).then(function () { report.answers.push('resolved'); post(i + 1); },
                                   function (e) { report.answers.push(e.message); post(i + 1); });
  }
  window.addEventListener('message', function (e) { if (e.data === 'go') post(0); });
  parent.postMessage('ready', '*');
</script>)";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The peak of the process's resident memory so far, in kB (VmHWM).
long peak_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

TEST(FramePosts, AForeignFrameHasNothingToPostToAndThePosKeepsAnswering) {
  REQUIRE_NAME_MAPPING();
  PosWindow p({}, ProgramOptions().with_probe());
  const std::string frame = p.desktop.https_url("other.example.test", "/frame.html");
  p.desktop.serve("frame.html", frame_page);
  p.desktop.serve("pos.html", replace_all(pos_page, "FRAME", R"(<iframe src=")" + frame + R"("></iframe>)"));
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  ASSERT_TRUE(wait_until([&] { return driver.run("return !!window.__frame") == true; }));
  const long before = peak_kb(p.program->pid());
  ASSERT_GT(before, 0);

  ASSERT_TRUE(driver.execute("window.__frame.postMessage('go', '*'); return 1").ok());
  // The POS page's calls answer all along.
  int answered = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        EXPECT_EQ(invoke(driver, "probe_echo", {{"n", answered}})["resolved"]["args"], (Json{{"n", answered}}));
        ++answered;
        return driver.run("return window.__reports.length") == 1;
      },
      300s));
  Json report = parse_or_discarded(driver.run("return window.__reports[0]").get<std::string>());
  EXPECT_EQ(report, (Json{{"handler", "absent"}, {"parent", "blocked"}, {"answers", Json::array()}}));
  EXPECT_EQ(invoke(driver, "probe_echo", {{"n", -1}})["resolved"]["args"], (Json{{"n", -1}}));

  // A body that reached the program's process would cost it several times
  // its size there; the bound is far below one such body.
  const long grown_mb = (peak_kb(p.program->pid()) - before) / 1024;
  EXPECT_LT(grown_mb, 100) << "the program's peak memory grew by " << grown_mb << " MB";
}

TEST(FramePosts, ACallOverTheLimitIsRefusedUnreadAndCallsOutliveARewrite) {
  REQUIRE_NAME_MAPPING();
  PosWindow p({}, ProgramOptions().with_probe());
  p.desktop.serve("pos.html", replace_all(pos_page, "FRAME", ""));
  ASSERT_TRUE(p.start()) << p.program->output();
  WebDriver& driver = *p.driver;
  auto reads = [&] { return invoke(driver, "probe_messages_read", Json::object())["resolved"]; };
  const Json first = reads();
  ASSERT_TRUE(first.is_number()) << first;

  auto big = driver.execute_async(R"(
    var done = arguments[0];
    window.__HALVI_IPC__.invoke('probe_echo', {text: 'x'.repeat(17 * 1024 * 1024)}).then(
      function () { done('resolved'); }, function (e) { done(String(e)); });)");
  EXPECT_EQ(big.value_or(Json()), "not allowed");
  // Only the counting call itself was read since the first count.
  EXPECT_EQ(reads(), first.get<std::uint64_t>() + 1);
  // A call within the limit goes through, large as it is.
  auto large = driver.execute_async(R"(
    var done = arguments[0];
    window.__HALVI_IPC__.invoke('probe_echo', {text: 'y'.repeat(4 * 1024 * 1024)}).then(
      function (r) { done(r.args.text.length); }, function (e) { done(String(e)); });)");
  EXPECT_EQ(large.value_or(Json()), 4 * 1024 * 1024);
  // A page that writes itself afresh keeps its calls: the IPC object's
  // halves talk through an element outside the document.
  ASSERT_TRUE(driver.execute("document.open(); document.write('<p>again</p>'); document.close(); return 1").ok());
  EXPECT_EQ(invoke(driver, "probe_echo", {{"n", 2}})["resolved"]["args"], (Json{{"n", 2}}));
}
