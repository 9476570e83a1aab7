// The command bridge with the core's real dispatch behind it, watched by a
// counting wrapper, and answers collected as the page would get them.

#include "shell/bridge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "service/dispatch.hpp"

namespace zelto {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class Bridge : public ::testing::Test {
 protected:
  // Calls the bridge and waits for the answer; no value when not handled.
  std::optional<CommandAnswer> call(const std::string& command, const Json& args) {
    auto done = std::make_shared<std::promise<CommandAnswer>>();
    CommandReply reply = [done](CommandAnswer a) { done->set_value(std::move(a)); };
    if (!bridge.invoke_handler(command, args, reply)) {
      EXPECT_TRUE(static_cast<bool>(reply)) << "an unhandled call leaves its reply to the caller";
      return std::nullopt;
    }
    auto f = done->get_future();
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    return f.get();
  }

  std::shared_ptr<Service> service = std::make_shared<Service>();
  std::atomic<int> dispatched{0};
  Dispatcher counting = [this](Service& s, std::string_view method, const Json& params) {
    ++dispatched;
    if (method == "explode") throw std::logic_error("estado \"impossível\"");
    return dispatch(s, method, params);
  };
  CommandBridge bridge{std::make_shared<State>(State{service}), std::make_shared<BlockingPool>(), counting};
};

TEST_F(Bridge, CommandTable) {
  struct Case {
    const char* name;
    std::string command;
    Json args;
    bool ok;
    std::string answer;  // the value's JSON text
    int dispatches;
  };
  const Case cases[] = {
      {"version", "rpc", {{"method", "version"}, {"params", Json::object()}}, true,
       R"({"os":"linux","version":"1.4.0"})", 1},
      {"needs no parameters: null params", "rpc", {{"method", "version"}, {"params", nullptr}}, true,
       R"({"os":"linux","version":"1.4.0"})", 1},
      {"unknown method", "rpc", {{"method", "x"}, {"params", Json::object()}}, false, R"("método desconhecido: x")", 1},
      {"null params, text parameter needed", "rpc", {{"method", "inspect"}, {"params", nullptr}}, false,
       R"("parâmetro 'path' ausente")", 1},
      {"params not an object", "rpc", {{"method", "status"}, {"params", Json::array({"j1"})}}, false,
       R"("parâmetro 'job' ausente")", 1},
      {"unknown job", "rpc", {{"method", "status"}, {"params", {{"job", "j9"}}}}, false, R"("job j9 não existe")", 1},
      {"no params key", "rpc", {{"method", "version"}}, false, R"("argumento 'params' ausente no comando rpc")", 0},
      {"method not text", "rpc", {{"method", 5}, {"params", Json::object()}}, false,
       R"("argumento inválido 'method' do comando rpc: texto esperado")", 0},
      {"no method", "rpc", {{"params", Json::object()}}, false,
       R"("argumento inválido 'method' do comando rpc: texto esperado")", 0},
      {"is_elevated", "is_elevated", Json::object(), true, geteuid() == 0 ? "true" : "false", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatched = 0;
    auto a = call(c.command, c.args);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->ok, c.ok);
    EXPECT_EQ(a->value.dump(), c.answer);
    EXPECT_EQ(dispatched.load(), c.dispatches);
  }
}

TEST_F(Bridge, OtherNamesAreNotHandled) {
  // Names are exact; the elevation and update commands come with their own
  // parts and are unknown until then.
  for (const char* name : {"Rpc", "RPC", "rpc ", "", "is_Elevated", "relaunch_elevated", "update_check",
                           "update_apply", "shell:destroy", "version"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, {{"method", "version"}, {"params", Json::object()}}).has_value());
  }
  EXPECT_EQ(dispatched.load(), 0);
}

// The core's failure texts reach the page exactly as the core writes them.
TEST_F(Bridge, CoreErrorsPassUnchanged) {
  const std::string path = "/nao/existe/disco.img";
  Service other;
  std::string direct;
  try {
    dispatch(other, "inspect", Json{{"path", path}});
  } catch (const CoreError& e) {
    direct = e.display();
  }
  ASSERT_FALSE(direct.empty());
  auto a = call("rpc", {{"method", "inspect"}, {"params", {{"path", path}}}});
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, direct);
  EXPECT_EQ(a->value.get<std::string>().rfind("Não foi possível abrir " + path + ": ", 0), 0u) << a->value;
}

TEST_F(Bridge, FaultFailsOnlyItsCall) {
  auto a = call("rpc", {{"method", "explode"}, {"params", Json::object()}});
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->ok);
  // "task N panicked with message ..." with the exception's text quoted.
  std::string text = a->value.get<std::string>();
  const std::string tail = R"( panicked with message "estado \"impossível\"")";
  ASSERT_GT(text.size(), 5 + tail.size());
  EXPECT_EQ(text.substr(0, 5), "task ");
  std::string number = text.substr(5, text.size() - 5 - tail.size());
  EXPECT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto next = call("rpc", {{"method", "version"}, {"params", Json::object()}});
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->ok);
  EXPECT_EQ(next->value["version"], "1.4.0");
}

// Requests run side by side: a quick one sent after a slow one answers
// first, and each request holds the Service while it runs.
TEST_F(Bridge, QuickCallOvertakesSlowOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Dispatcher slow_or_not = [released](Service& s, std::string_view method, const Json& params) {
    if (method == "slow") {
      released.wait();
      return Json("slow");
    }
    return dispatch(s, method, params);
  };
  std::mutex m;
  std::vector<std::string> order;
  std::promise<void> both;
  // Made last, ended first: its pool waits for the replies that use the above.
  CommandBridge b{std::make_shared<State>(State{service}), std::make_shared<BlockingPool>(), slow_or_not};
  auto reply_for = [&](std::string tag) -> CommandReply {
    return [&, tag](CommandAnswer) {
      std::lock_guard lk(m);
      order.push_back(tag);
      if (order.size() == 2) both.set_value();
    };
  };
  long before = service.use_count();
  CommandReply r1 = reply_for("slow"), r2 = reply_for("version");
  ASSERT_TRUE(b.invoke_handler("rpc", {{"method", "slow"}, {"params", Json::object()}}, r1));
  ASSERT_TRUE(b.invoke_handler("rpc", {{"method", "version"}, {"params", Json::object()}}, r2));
  // Once the quick one is done, only the slow one still holds a reference.
  for (int i = 0; i < 1000 && service.use_count() != before + 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(service.use_count(), before + 1) << "the slow request holds its own reference";
  {
    std::lock_guard lk(m);
    EXPECT_EQ(order, (std::vector<std::string>{"version"}));
  }
  release.set_value();
  ASSERT_EQ(both.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"version", "slow"}));
}

}  // namespace
}  // namespace zelto
