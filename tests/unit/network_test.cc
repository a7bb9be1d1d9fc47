// Client addresses, the input line reader, and the shell session (start-up,
// connection loss, reconnect, the loop) against a scripted fake server.
#include "cli/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/shell.h"
#include "loopback_listener.h"

#include <stdio.h>
#include <stdlib.h>

namespace tovik::cli {
namespace {

using namespace std::chrono_literals;

// ---- Addresses -----------------------------------------------------------------

std::string target_failure(std::string_view text) {
  auto target = parse_client_target(text);
  EXPECT_FALSE(target.has_value()) << text;
  return target ? std::string() : target.error().text();
}

constexpr std::string_view kUserOnly = "URI must contain username only, never a password";
constexpr std::string_view kTunnel =
    "direct remote authentication is disabled; use ssh -N -L 7337:127.0.0.1:7337 "
    "<ssh-user>@<host>, then tovik tovik://<db-user>@127.0.0.1:7337";

TEST(ClientTarget, UriCarriesOnlyAUserName) {
  auto target = parse_client_target("tovik://alice@127.0.0.1:7337");
  ASSERT_TRUE(target.has_value()) << target.error().text();
  EXPECT_EQ(target->user, std::optional<std::string>("alice"));
  EXPECT_EQ(target->address, server::SocketAddress::v4(127, 0, 0, 1, 7337));

  auto plain = parse_client_target("127.0.0.9:1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->user.has_value());
  EXPECT_EQ(plain->address, server::SocketAddress::v4(127, 0, 0, 9, 1));

  EXPECT_EQ(target_failure("tovik://alice:secret@127.0.0.1:7337"), kUserOnly);
  EXPECT_EQ(target_failure("tovik://@127.0.0.1:7337"), kUserOnly);
  EXPECT_EQ(target_failure("@127.0.0.1:7337"), kUserOnly);
}

TEST(ClientTarget, PortAndSyntaxRules) {
  EXPECT_EQ(target_failure("127.0.0.1"), "invalid socket address");
  EXPECT_EQ(target_failure("tovik://bob@localhost"), "invalid socket address");
  EXPECT_EQ(target_failure("127.0.0.1:99999"), "invalid port value");
  EXPECT_EQ(target_failure("localhost:-1"), "invalid port value");
  EXPECT_EQ(target_failure("localhost:"), "invalid port value");
  auto plus = parse_client_target("localhost:+80");
  ASSERT_TRUE(plus.has_value()) << plus.error().text();
  EXPECT_EQ(plus->address.port, 80);
}

TEST(ClientTarget, OnlyLoopbackIsReachable) {
  auto name = parse_client_target("localhost:7337");
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_TRUE(server::is_loopback(name->address));
  EXPECT_EQ(name->address.port, 7337);

  auto v6 = parse_client_target("[::1]:7337");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->address, server::SocketAddress::v6_loopback(7337));

  // Refused while parsing, so no connection is ever attempted.
  EXPECT_EQ(target_failure("10.0.0.5:7337"), kTunnel);
  EXPECT_EQ(target_failure("tovik://eve@192.168.1.10:7337"), kTunnel);
  EXPECT_EQ(target_failure("[::ffff:127.0.0.1]:7337"), kTunnel);
}

TEST(ClientTarget, AddressTextComesFromArgumentThenEnvironment) {
  ::unsetenv("TOVIK_ADDR");
  EXPECT_EQ(client_address_text(std::nullopt), "127.0.0.1:7337");
  ::setenv("TOVIK_ADDR", "127.0.0.5:9", 1);
  EXPECT_EQ(client_address_text(std::nullopt), "127.0.0.5:9");
  EXPECT_EQ(client_address_text("localhost:1"), "localhost:1");
  ::setenv("TOVIK_ADDR", "\xff", 1);  // not UTF-8: as if unset
  EXPECT_EQ(client_address_text(std::nullopt), "127.0.0.1:7337");
  ::unsetenv("TOVIK_ADDR");
}

// ---- Input lines ---------------------------------------------------------------

// An unnamed temporary file holding `content`, positioned at its start.
class InputFile {
 public:
  explicit InputFile(const std::string& content) : file_(::tmpfile()) {
    std::fwrite(content.data(), 1, content.size(), file_);
    std::fflush(file_);
    ::lseek(::fileno(file_), 0, SEEK_SET);
  }
  ~InputFile() { std::fclose(file_); }
  int fd() const { return ::fileno(file_); }

 private:
  FILE* file_;
};

std::vector<std::string> all_lines(InputReader& reader, std::string* failure = nullptr) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.read_input_line();
    if (!line) {
      if (failure) *failure = line.error().text();
      return lines;
    }
    if (!*line) return lines;
    lines.push_back(**line);
  }
}

TEST(InputLine, TrimsAndKeepsBlankLines) {
  InputFile file("  stats \r\n\n\t\xe3\x80\x80use shop\xc2\xa0\nlast without feed ");
  InputReader reader(file.fd());
  EXPECT_EQ(all_lines(reader),
            (std::vector<std::string>{"stats", "", "use shop", "last without feed"}));
  auto after = reader.read_input_line();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value()) << "end of input must stay the end";
}

TEST(InputLine, OneMebibyteBoundaryCountsTheLineFeed) {
  const std::string longest(kMaxInputLine - 1, 'a');
  InputFile fits(longest + "\nnext\n");
  InputReader reader(fits.fd());
  auto lines = all_lines(reader);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kMaxInputLine - 1);
  EXPECT_EQ(lines[1], "next");

  InputFile too_long("stats\n" + std::string(kMaxInputLine, 'a') + "\nnext\n");
  InputReader refused(too_long.fd());
  std::string failure;
  EXPECT_EQ(all_lines(refused, &failure), std::vector<std::string>{"stats"});
  EXPECT_EQ(failure, "input line exceeds 1 MiB");

  InputFile no_feed(std::string(kMaxInputLine + 1, 'a'));
  InputReader unterminated(no_feed.fd());
  EXPECT_EQ(unterminated.read_input_line().error().text(), "input line exceeds 1 MiB");
  InputFile exact_no_feed(std::string(kMaxInputLine, 'a'));
  InputReader exact(exact_no_feed.fd());
  auto line = exact.read_input_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ((*line)->size(), kMaxInputLine);
}

TEST(InputLine, RefusesTextThatIsNotUtf8) {
  InputFile file("ok\nget \xc3\x28\n");
  InputReader reader(file.fd());
  std::string failure;
  EXPECT_EQ(all_lines(reader, &failure), std::vector<std::string>{"ok"});
  EXPECT_FALSE(failure.empty());
}

TEST(InputLine, ReadErrorIsAFailure) {
  InputReader reader(-1);
  auto line = reader.read_input_line();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().text(), Failure::os(EBADF).text());
}

TEST(Text, SplitAndTrimUnderstandUnicodeSpace) {
  EXPECT_EQ(trim("\u2003 a b\u3000\n"), "a b");
  EXPECT_EQ(trim("\u00e9"), "\u00e9");  // a letter whose bytes end like no space
  const WordSplit split = split_first_whitespace("put\u00a0a1  {}");
  EXPECT_TRUE(split.found);
  EXPECT_EQ(split.first, "put");
  EXPECT_EQ(split.rest, "a1  {}");
  EXPECT_FALSE(split_first_whitespace("scan").found);
}

// ---- Sessions against a scripted server ------------------------------------------

// Accepts connections one after another; each is answered by the next
// script. A script maps each request body to a response body, or nullopt to
// close the connection without answering.
using Script = std::function<std::optional<std::string>(const std::string&)>;

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Script> scripts) {
    auto listener = testing::loopback_listener();
    listener_ = std::move(listener.fd);
    port_ = listener.port;
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const Script& script : scripts) {
        UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) return;
        for (;;) {
          auto frame = server::FrameDeadline::after(peer.get(), nullptr, 5s);
          if (!frame) break;
          auto body = server::read_frame_body(*frame, server::kMaxFrameBytes);
          if (!body) break;
          requests.push_back(*body);
          auto reply = script(*body);
          if (!reply || !server::write_frame(peer.get(), *reply)) break;
        }
      }
    });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void join() { thread_.join(); }

  std::vector<std::string> requests;  // read after join()

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string ok(const Json& data) { return server::encode_response(server::success(data)); }
std::string refused(std::string_view code, std::string_view text) {
  return server::encode_response(server::failure(code, text));
}

std::string op_of(const std::string& request) {
  return Json::parse(request)["command"].value("op", "");
}

// The server side of a well-behaved session: auth succeeds; navigate echoes
// a position; quit says bye and closes; get fails in no den.
std::optional<std::string> friendly(const std::string& request) {
  const Json command = Json::parse(request)["command"];
  const std::string op = command.value("op", "");
  if (op == "auth") return ok({{"authenticated", true}});
  if (op == "navigate") {
    const std::string name = command.value("name", "");
    if (name == "/") return ok({{"warren", nullptr}, {"den", nullptr}});
    if (name == "shop") return ok({{"warren", "shop"}, {"den", nullptr}});
    return ok({{"warren", "shop"}, {"den", name}});
  }
  if (op == "get") return refused("operation_failed", "select a collection with use <collection>");
  if (op == "stats") return ok({{"records", 0}, {"live_bytes", 0}, {"generation", 1}});
  if (op == "quit") return ok({{"bye", true}});
  return std::nullopt;
}

// Lines handed out one by one; the prompts each was asked with are kept.
class ScriptedInput : public LineSource {
 public:
  explicit ScriptedInput(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  InputLine next_line(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    if (lines_.empty()) return std::optional<std::string>();
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return std::optional<std::string>(std::move(line));
  }
  std::vector<std::string> prompts;

 private:
  std::deque<std::string> lines_;
};

struct Harness {
  explicit Harness(std::deque<std::string> lines) : input(std::move(lines)) {
    ::unsetenv("TOVIK_USER");
    ::unsetenv("TOVIK_ADDR");
    io.timings.response_timeout = 2s;
  }
  ScriptedInput input;
  std::ostringstream out, err;
  std::vector<std::string> password_prompts;
  SessionIo io{input, out, err,
               [this](std::string_view prompt) -> std::expected<std::string, Failure> {
                 password_prompts.emplace_back(prompt);
                 return std::string("correct horse battery");
               }};
};

TEST(ClientSessionStart, AsksForUserNameAndDefaultsToAdmin) {
  ScriptedServer server({friendly});
  Harness h({""});
  auto session = open_session(server.address(), h.io);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(h.input.prompts, std::vector<std::string>{"Username [admin]: "});
  EXPECT_EQ(h.password_prompts, std::vector<std::string>{"Password: "});
  EXPECT_EQ(h.out.str(), "Connected to " + server.address() + ". Type help for commands.\n");
  EXPECT_EQ(session->user, "admin");
  EXPECT_EQ(session->position, "");
  session->connection.reset();
  server.join();
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(Json::parse(server.requests[0])["command"],
            Json::parse(R"({"op":"auth","username":"admin","password":"correct horse battery"})"));
}

TEST(ClientSessionStart, UserFromAddressThenEnvironmentWithoutPrompt) {
  {
    ScriptedServer server({friendly});
    Harness h({});
    ::setenv("TOVIK_USER", "carol", 1);
    auto session = open_session("tovik://alice@" + server.address(), h.io);
    ASSERT_TRUE(session.has_value()) << session.error().text();
    EXPECT_EQ(session->user, "alice");
    EXPECT_TRUE(h.input.prompts.empty());
    session->connection.reset();
  }
  ScriptedServer server({friendly});
  Harness h({});
  ::setenv("TOVIK_USER", "carol", 1);
  auto session = open_session(server.address(), h.io);
  ::unsetenv("TOVIK_USER");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->user, "carol");
  EXPECT_TRUE(h.input.prompts.empty());
}

TEST(ClientSessionStart, FailuresEndTheShell) {
  {
    ScriptedServer server({[](const std::string&) { return std::nullopt; }});
    Harness h({});  // input already closed at the user name prompt
    auto session = open_session(server.address(), h.io);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text(), "input closed");
  }
  ScriptedServer server({[](const std::string&) -> std::optional<std::string> {
    return refused("authentication", "authentication failed");
  }});
  Harness h({"bob"});
  auto session = open_session(server.address(), h.io);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text(), "authentication failed (or server unavailable)");
  EXPECT_EQ(h.out.str(), "");
}

TEST(ShellLoop, PromptFollowsPositionAndOutputsGoToTheirStreams) {
  ScriptedServer server({friendly});
  Harness h(
      {"", "use shop", "use orders", "", "get a1", "bogus", "help", "use /", "quit", "stats"});
  auto session = open_session(server.address(), h.io);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  auto outcome = run_shell_loop(*session, h.io);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();

  EXPECT_EQ(
      h.input.prompts,
      (std::vector<std::string>{"Username [admin]: ", "tovik> ", "tovik:shop> ",
                                "tovik:shop/orders> ", "tovik:shop/orders> ", "tovik:shop/orders> ",
                                "tovik:shop/orders> ", "tovik:shop/orders> ", "tovik> "}));
  std::string expected_out = "Connected to " + server.address() +
                             ". Type help for commands.\nUsing warren: shop\nUsing den: orders\n";
  for (std::string_view line : kShellHelpLines) expected_out += std::string(line) + "\n";
  expected_out += "At instance level.\nGoodbye.\n";
  EXPECT_EQ(h.out.str(), expected_out);
  EXPECT_EQ(h.err.str(),
            "select a collection with use <collection>\n"
            "unknown command or invalid arguments; type help\n");
  EXPECT_FALSE(session->connected());
}

TEST(ShellLoop, EndOfInputSaysQuitToTheServerButPrintsNothing) {
  ScriptedServer server({friendly});
  Harness h({"", "stats"});
  auto session = open_session(server.address(), h.io);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(run_shell_loop(*session, h.io).has_value());
  EXPECT_EQ(h.out.str(), "Connected to " + server.address() +
                             ". Type help for commands.\n"
                             "Instance: 0 storage records, 0 live bytes, generation 1\n");
  server.join();
  ASSERT_EQ(server.requests.size(), 3u);
  EXPECT_EQ(op_of(server.requests.back()), "quit");
}

TEST(ShellLoop, LostConnectionThenReconnect) {
  // The first connection dies on its second command; the second connection
  // is the reconnect.
  int served = 0;
  ScriptedServer server({[&](const std::string& request) -> std::optional<std::string> {
                           if (++served > 2) return std::nullopt;
                           return friendly(request);
                         },
                         friendly});
  Harness h({"", "use shop", "stats", "stats", "reconnect", "stats", "exit"});
  auto session = open_session(server.address(), h.io);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(run_shell_loop(*session, h.io).has_value());
  const std::string lost = "Connection lost: " + std::string(server::kUnexpectedEofText) +
                           ". The last operation may have completed. Type reconnect and check "
                           "before retrying.\n";
  EXPECT_EQ(h.err.str(), lost + "Disconnected. Type reconnect or exit.\n");
  EXPECT_EQ(h.input.prompts,
            (std::vector<std::string>{"Username [admin]: ", "tovik> ", "tovik:shop> ", "tovik> ",
                                      "tovik> ", "tovik> ", "tovik> "}));
  EXPECT_EQ(h.password_prompts, (std::vector<std::string>{"Password: ", "Password: "}));
  const std::string out = h.out.str();
  EXPECT_NE(out.find("\nReconnected to " + server.address() + ".\nInstance: 0 storage records"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("Goodbye.\n"));
}

TEST(ShellLoop, ServerFailureThatClosesTheConnectionDisconnects) {
  // An idle session outlives the server's deadline: its next command reads
  // the server's parting "bad_frame" failure.
  ScriptedServer server({[](const std::string& request) -> std::optional<std::string> {
    if (op_of(request) == "auth") return friendly(request);
    return refused("bad_frame", "invalid, incomplete, timed out, or oversized frame");
  }});
  Harness h({"", "use shop", "stats"});
  auto session = open_session(server.address(), h.io);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(run_shell_loop(*session, h.io).has_value());
  EXPECT_EQ(h.err.str(),
            "invalid, incomplete, timed out, or oversized frame\n"
            "Disconnected. Type reconnect or exit.\n");
  server.join();
  EXPECT_EQ(server.requests.size(), 2u);
}

TEST(ShellLoop, ReconnectFailsWhileNothingListens) {
  std::string address;
  {
    ScriptedServer gone({});
    address = gone.address();
  }
  Harness h({"reconnect", "stats", "quit", "stats"});
  ClientSession session;
  session.address = *server::parse_socket_address(address);
  session.user = "admin";
  session.position = ":shop";
  ASSERT_TRUE(run_shell_loop(session, h.io).has_value());
  const std::string err = h.err.str();
  EXPECT_TRUE(err.starts_with("Reconnect failed: cannot connect to " + address +
                              "; start an instance with tovik serve <database>: "))
      << err;
  EXPECT_TRUE(err.ends_with("\nDisconnected. Type reconnect or exit.\n")) << err;
  EXPECT_TRUE(h.password_prompts.empty());
  // quit while disconnected ends the shell without a word; "stats" after it
  // is never read.
  EXPECT_EQ(h.input.prompts, (std::vector<std::string>{"tovik:shop> ", "tovik> ", "tovik> "}));
  EXPECT_EQ(h.out.str(), "");
}

TEST(ShellLoop, ReconnectRefusedByTheServerStaysDisconnected) {
  ScriptedServer server({[](const std::string&) -> std::optional<std::string> {
    return refused("server_busy", "connection limit reached");
  }});
  Harness h({"reconnect"});
  ClientSession session;
  session.address = *server::parse_socket_address(server.address());
  session.user = "admin";
  ASSERT_TRUE(run_shell_loop(session, h.io).has_value());
  EXPECT_EQ(h.err.str(), "Reconnect failed: authentication failed or server busy\n");
  EXPECT_FALSE(session.connected());
}

}  // namespace
}  // namespace tovik::cli
