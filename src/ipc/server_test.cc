// Serve and Send over a real Unix socket.
#include "ipc/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "base/socket.h"
#include "ipc/client.h"
#include "tests/testing.h"

namespace talvoro::ipc {
namespace {

using namespace std::chrono_literals;
using base::Background;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::TempDir;

// What the handler saw.
struct Calls {
  // Guards requests: the handler appends from the server's connection tasks while the test thread
  // reads through Get().
  std::mutex mu;
  std::vector<Request> requests;

  void Add(const Request& request) {
    std::lock_guard lock(mu);
    requests.push_back(request);
  }
  // Returns a copy made under the lock, so a test can inspect it at leisure while the server is
  // still running and may add more.
  std::vector<Request> Get() {
    std::lock_guard lock(mu);
    return requests;
  }
};

// A handler like the daemon's dispatch: "status" succeeds, anything else is
// an unknown command.
Handler recordingHandler(std::shared_ptr<Calls> calls) {
  // The handler shares ownership of the record, so neither the server's copy of it nor the test
  // depends on which goes away first.
  return [calls](const base::Context&, const Request& request, const Peer&) {
    calls->Add(request);
    Response response;
    if (request.Command == "status") {
      response.OK = true;
      // Reporting the size instead of the text keeps the reply small even for the largest
      // envelope, and still shows that every byte arrived.
      response.Message = "envelope " + std::to_string(request.EnvelopeJSON.size());
      response.Status = Status{};
      response.Status->State = "disconnected";
    } else {
      response.Error = "unknown command: " + request.Command;
    }
    return response;
  };
}

// Runs Serve on a socket in a fresh directory until Stop().
class Server {
 public:
  // path_ is built from dir_, which works because dir_ is declared before it. The socket is
  // already listening before the thread starts, so a client may connect as soon as the constructor
  // returns; until Serve accepts it, it waits in the backlog.
  explicit Server(Handler handler, ServeOptions options = {}) : path_(dir_.Sub("talvorod.sock")) {
    auto listener = base::ListenUnix(path_);
    EXPECT_THAT(listener, IsOk());
    auto [ctx, cancel] = base::WithCancel(Background());
    cancel_ = std::move(cancel);
    thread_ =
        std::jthread([this, ctx = ctx, fd = std::move(*listener), handler = std::move(handler), options]() mutable {
          // result_ needs no lock because Stop() reads it only after joining this thread.
          // returned_ is atomic because Returned() is called while the thread may still be
          // running.
          result_.emplace(Serve(ctx, std::move(fd), std::move(handler), options));
          returned_ = true;
        });
  }
  // Needed although a jthread joins by itself: that join would wait for a Serve whose context
  // nobody has ended. After an explicit Stop() this second call finds the thread already joined
  // and just reads the stored result.
  ~Server() { (void)Stop(); }

  // Cancels the context without waiting for Serve.
  void Cancel() { cancel_(); }
  // Cancels the context and returns what Serve returned.
  base::Result<void> Stop() {
    // Cancelling has to come before the join, since Serve normally runs until its context ends.
    cancel_();
    if (thread_.joinable()) thread_.join();
    return *result_;
  }
  bool Returned() const { return returned_; }
  const std::string& path() const { return path_; }

 private:
  // Declared first and so destroyed last: the directory outlives the thread that serves the socket
  // in it.
  TempDir dir_;
  std::string path_;
  base::CancelHandle cancel_;
  std::optional<base::Result<void>> result_;
  std::atomic<bool> returned_ = false;
  std::jthread thread_;
};

// Writes raw bytes as a client, optionally ends its writing side, reads the
// reply line and checks that the server closes the connection after it.
std::string rawExchange(const std::string& path, const std::string& bytes, bool close_write) {
  // Bounds the whole exchange, so a server that does not answer or does not close fails the test
  // after 20 seconds instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(Background(), 20s);
  auto conn = base::ConnectUnix(ctx, path);
  EXPECT_THAT(conn, IsOk());
  if (!conn.ok()) return "";
  EXPECT_THAT(base::WriteAll(ctx, conn->get(), bytes), IsOk());
  // Ends only the writing half: the server sees the end of the stream, while its reply can still
  // be read on the same descriptor.
  if (close_write) shutdown(conn->get(), SHUT_WR);
  std::string reply;
  // Looking at one piece at a time is enough, because a single newline cannot be split between two
  // pieces. Bytes that arrive in the same piece after the newline stay in the reply, where the
  // callers' exact comparison catches them.
  auto stop = base::ReadUntil(ctx, conn->get(), 1 << 20, reply,
                              [](std::string_view piece) { return piece.find('\n') != std::string_view::npos; });
  EXPECT_THAT(stop, IsOk());
  // Closed: the end of the stream, or a reset when the server left some of
  // our bytes unread.
  char extra;
  // Waits for the close. A server that kept the connection open would let the 20 seconds run out,
  // and that error is not the reset accepted below.
  auto more = base::ReadSome(ctx, conn->get(), &extra, 1);
  if (more.ok()) {
    EXPECT_EQ(*more, 0u) << "data after the reply line";
  } else {
    EXPECT_TRUE(base::IsErrno(more.error(), ECONNRESET)) << more.error().message();
  }
  return reply;
}

// Builds the expected bytes with the encoder for responses, so tests can compare a whole reply
// line rather than search in it.
std::string errorReply(const std::string& error) {
  Response response;
  response.Error = error;
  return base::Encode(ToJson(response)) + "\n";
}

// The decoder's text for a request as the server would read it.
std::string decoderError(const std::string& text) {
  // Asking the decoder itself keeps its wording out of the tests. It suits only text that is not
  // valid JSON; valid JSON of the wrong shape decodes here, so those errors are spelled out where
  // they are expected.
  auto decoded = base::DecodeFirst(text);
  EXPECT_FALSE(decoded.ok()) << text;
  return decoded.ok() ? "" : decoded.error().message();
}

// The kernel's record of the connecting process, never the request's.
TEST(PeerOf, TheConnectingProcessAndADescriptorOfIt) {
  // This process makes both ends, so the peer the kernel records for either one is the test
  // itself, and every expected value is known.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd a(fds[0]);
  base::UniqueFd b(fds[1]);
  Peer peer = PeerOf(a.get());
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::getuid());
  EXPECT_EQ(peer.gid, ::getgid());
  if (peer.pidfd >= 0) {  // kernels before 6.5 give none
    // PeerOf leaves the descriptor to its caller, so the test takes it over here to have it
    // closed.
    base::UniqueFd pidfd(peer.pidfd);
    std::string info = talvoro::testing::ReadFile(fmt::format("/proc/self/fdinfo/{}", peer.pidfd));
    // The newline belongs to the pattern: without it, process 12 would also match a line for
    // process 123.
    EXPECT_NE(info.find(fmt::format("Pid:\t{}\n", ::getpid())), std::string::npos) << info;
  }
  // Not a socket: nothing known.
  Peer none = PeerOf(-1);
  EXPECT_EQ(none.pid, 0);
  EXPECT_EQ(none.pidfd, -1);
}

// The handler learns when the connection was accepted, not when the request
// arrived: a process started in between is not the one that connected.
TEST(Serve, ThePeerCarriesTheTimeOfTheAccept) {
  std::mutex mu;
  std::optional<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> seen;  // accepted, handled
  // Capturing locals by reference works because they are declared before the server: its
  // destructor joins the serving thread before they are destroyed.
  Server server([&](const base::Context&, const Request&, const Peer& peer) {
    std::lock_guard lock(mu);
    seen.emplace(peer.acceptedAt, base::BootTime());
    Response response;
    response.OK = true;
    return response;
  });
  // Taken on the boot clock, as acceptedAt is, and before connecting, so the accept cannot be
  // earlier.
  const std::chrono::nanoseconds before = base::BootTime();
  auto [ctx, cancel] = base::WithTimeout(Background(), 20s);
  auto conn = base::ConnectUnix(ctx, server.path());
  ASSERT_THAT(conn, IsOk());
  // Puts a measurable gap between the accept and the arrival of the request.
  ASSERT_THAT(base::SleepFor(ctx, 300ms), IsOk());
  ASSERT_THAT(base::WriteAll(ctx, conn->get(), "{\"command\":\"status\"}\n"), IsOk());
  std::string reply;
  ASSERT_THAT(base::ReadUntil(ctx, conn->get(), 1 << 20, reply,
                              [](std::string_view piece) { return piece.find('\n') != std::string_view::npos; }),
              IsOk());
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_GE(seen->first, before);
  // The margin is shorter than the 300ms sleep to allow for a late accept: accepted at 50ms and
  // handled at 300ms gives 250 <= 300. A time taken when the request arrived would leave almost no
  // gap and fail.
  EXPECT_LE(seen->first + 200ms, seen->second);
}

TEST(Serve, EnvelopeSizeLimit) {
  auto calls = std::make_shared<Calls>();
  Server server(recordingHandler(calls));

  auto at_limit =
      Send(Background(), server.path(), "status", std::string(kMaxEnvelopeBytes, 'e'), std::nullopt, std::nullopt);
  ASSERT_THAT(at_limit, IsOk());
  EXPECT_TRUE(at_limit->OK);
  EXPECT_EQ(at_limit->Message, "envelope 262144");
  ASSERT_EQ(calls->Get().size(), 1u);

  // Written by a client that does not check: the server refuses it.
  std::string over = R"({"command":"status","envelope_json":")" + std::string(kMaxEnvelopeBytes + 1, 'e') + "\"}\n";
  // One byte over the envelope limit still leaves the request well below the 278528 bytes a
  // request may have, so it is read whole and decoded, and it is the envelope check that refuses
  // it.
  EXPECT_EQ(rawExchange(server.path(), over, false), errorReply("envelope_json exceeds 262144 bytes"));
  // Still one call: the refusal comes before the handler.
  EXPECT_EQ(calls->Get().size(), 1u);

  // Send refuses before connecting (the socket does not exist).
  TempDir dir;
  // The error text proves the order: an attempt to connect would have failed with an error about
  // the missing socket instead.
  EXPECT_THAT(Send(Background(), dir.Sub("none.sock"), "status", std::string(kMaxEnvelopeBytes + 1, 'e'), std::nullopt,
                   std::nullopt),
              HasError("envelope_json exceeds 262144 bytes"));
  // Escaping makes this envelope's request twice its size.
  EXPECT_THAT(Send(Background(), dir.Sub("none.sock"), "status", std::string(kMaxEnvelopeBytes, '"'), std::nullopt,
                   std::nullopt),
              HasError("request exceeds 278528 bytes"));
  EXPECT_THAT(server.Stop(), IsOk());
}

TEST(Serve, RequestSizeLimit) {
  auto calls = std::make_shared<Calls>();
  Server server(recordingHandler(calls));
  // Pads an unknown key until the JSON is exactly `size` bytes. Head and tail take 27 and 2 bytes,
  // so 100 gives 71 letters; a size below 29 would wrap the unsigned subtraction.
  auto request_of = [](size_t size) {
    std::string head = R"({"command":"status","pad":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };

  // Exactly the limit is read whole, even while the client keeps writing.
  EXPECT_EQ(rawExchange(server.path(), request_of(kMaxRequestBytes) + "\n{}", false),
            R"({"ok":true,"message":"envelope 0","status":{"state":"disconnected","xray_running":false,"session_state":""}})"
            "\n");
  // The "{}" after the newline is not taken for a second request.
  EXPECT_EQ(calls->Get().size(), 1u);

  // One byte more is cut at the limit and fails to decode; the server answers
  // without waiting for the client to close.
  std::string over = request_of(kMaxRequestBytes + 1);
  // The cut drops just the closing brace, so the expected text is the decoder's for that prefix.
  // As the client keeps its side open, a server waiting for more would answer with a deadline
  // error instead.
  EXPECT_EQ(rawExchange(server.path(), over, false), errorReply(decoderError(over.substr(0, kMaxRequestBytes))));
  EXPECT_EQ(calls->Get().size(), 1u);
}

TEST(Serve, UndecodableRequestsGetTheDecoderError) {
  auto calls = std::make_shared<Calls>();
  Server server(recordingHandler(calls));
  struct Case {
    std::string name;
    std::string bytes;
    // True where the bytes are an incomplete value: the server would otherwise wait for the rest
    // until its deadline. False where the fault shows in the bytes themselves, which proves that
    // the answer does not wait for the client to close.
    bool close_write;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"malformed, connection left open", "{\"command\": status}\n", false, decoderError("{\"command\": status}")},
           {"closed mid-object", R"({"command":"sta)", true, decoderError(R"({"command":"sta)")},
           {"closed before anything", "", true, decoderError("")},
           {"not an object", "[\"status\"]\n", false, "json: cannot unmarshal array into Request"},
           {"wrong type", R"({"command":["status"]})", false,
            "json: cannot unmarshal array into Request.command of type string"},
       }) {
    EXPECT_EQ(rawExchange(server.path(), c.bytes, c.close_write), errorReply(c.error)) << c.name;
  }
  EXPECT_TRUE(calls->Get().empty());
}

TEST(Serve, HandlerDecidesOnEveryDecodedRequest) {
  auto calls = std::make_shared<Calls>();
  Server server(recordingHandler(calls));

  // Unknown keys are ignored; only the first value counts.
  EXPECT_EQ(rawExchange(server.path(), R"({"command":"status","bogus":[1],"target":{"x":1}} {"command":"x"})", false),
            R"({"ok":true,"message":"envelope 0","status":{"state":"disconnected","xray_running":false,"session_state":""}})"
            "\n");
  // Case matters and the request arrives as sent; a failure with an error is
  // a reply, not a Send error.
  Target target;
  target.Kind = "country";
  target.Country = "us";
  Access access;
  access.UserID = 9;
  access.Device.DevUUID = "d";
  // The capital letter makes this an unknown command to the handler, which shows that neither side
  // changes the case.
  auto reply = Send(Background(), server.path(), "Status", "", target, access);
  ASSERT_THAT(reply, IsOk());
  EXPECT_FALSE(reply->OK);
  EXPECT_EQ(reply->Error, "unknown command: Status");

  // The order is certain because the first exchange had ended before the second began.
  auto seen = calls->Get();
  ASSERT_EQ(seen.size(), 2u);
  Request first;
  first.Command = "status";
  // The target sent was an object with just an unknown key, so it decodes to a present but empty
  // Target, not to an absent one.
  first.Target = Target{};
  EXPECT_EQ(seen[0], first);
  Request second;
  second.Command = "Status";
  second.Target = target;
  second.Access = access;
  EXPECT_EQ(seen[1], second);
}

TEST(Serve, FailureWithoutErrorIsASendError) {
  // An empty Response has OK false and no Error. Send can tell its caller nothing useful from
  // that, so it reports an error of its own, unlike the failure with a text above.
  Server server([](const base::Context&, const Request&, const Peer&) { return Response{}; });
  EXPECT_THAT(Send(Background(), server.path(), "status", "", std::nullopt, std::nullopt),
              HasError("daemon returned failure without error"));
}

TEST(Serve, CancellingTheContextEndsServeWithSuccess) {
  auto calls = std::make_shared<Calls>();
  Server server(recordingHandler(calls));
  // A complete exchange first makes sure that Serve is really accepting when the context is
  // cancelled.
  ASSERT_THAT(Send(Background(), server.path(), "status", "", std::nullopt, std::nullopt), IsOk());
  EXPECT_THAT(server.Stop(), IsOk());
  // The listener is closed: nobody takes connections any more.
  EXPECT_THAT(base::ConnectUnix(Background(), server.path()), HasErrorContaining("Connection refused"));
}

TEST(Serve, ReturnsTheAcceptError) {
  // A socket that is not listening makes accept fail at once.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd keep(fds[1]);
  // Serve runs on the test thread here, so the timeout keeps it from blocking for good. Running
  // into it would count as success and fail the expectation below.
  auto [ctx, cancel] = base::WithTimeout(Background(), 20s);
  EXPECT_THAT(Serve(ctx, base::UniqueFd(fds[0]), recordingHandler(std::make_shared<Calls>())),
              HasError("accept: Invalid argument"));
  // The same failure after the context ended counts as the end of serving.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  keep.Reset(fds[1]);
  auto [ended, stop] = base::WithCancel(Background());
  // Cancelled before Serve is even called, so the ended context is certain to be there when accept
  // fails.
  stop();
  EXPECT_THAT(Serve(ended, base::UniqueFd(fds[0]), recordingHandler(std::make_shared<Calls>())), IsOk());
}

// Releases the handler calls once `want` of them are inside it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts arrivals and is not lowered when a call leaves, so WaitInside(n) means that n calls
  // have come in so far.
  int inside = 0;
  int want = 0;
  bool open = false;

  // False when the others did not arrive in time.
  bool Arrive() {
    std::unique_lock lock(mu);
    // Once open, the gate stays open: with want at 4 the fourth arrival opens it, and the fifth
    // passes without waiting.
    if (++inside >= want) open = true;
    // Notifies even while the gate stays shut, because WaitInside waits on the same condition
    // variable for the count alone.
    cv.notify_all();
    return cv.wait_for(lock, 20s, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return inside >= n; });
  }
};

TEST(Serve, ConcurrentClientsAreServedConcurrently) {
  constexpr int kClients = 4;
  auto gate = std::make_shared<Gate>();
  // Each handler call waits for the other three, so a server that ran them one after another could
  // not get past the first.
  gate->want = kClients;
  Server server([gate](const base::Context&, const Request& request, const Peer&) {
    Response response;
    if (gate->Arrive()) {
      response.OK = true;
      response.Message = request.Command;
    } else {
      response.Error = "handler calls were serialised";
    }
    return response;
  });
  std::vector<std::jthread> clients;
  // Starting from an error makes a reply that was not filled in fail the checks. Each thread
  // writes just its own element, so no lock is needed.
  std::vector<base::Result<Response>> replies(kClients, base::Error("not sent"));
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      replies[i] = Send(Background(), server.path(), "c" + std::to_string(i), "", std::nullopt, std::nullopt);
    });
  }
  // Destroying the jthreads joins them; the replies may be read only after this.
  clients.clear();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_THAT(replies[i], IsOk());
    EXPECT_TRUE(replies[i]->OK) << replies[i]->Error;
    // Each reply carries its own client's command, so answers mixed up between connections would
    // show.
    EXPECT_EQ(replies[i]->Message, "c" + std::to_string(i));
  }
}

TEST(Serve, MoreClientsThanTheLimitAreAllAnswered) {
  constexpr int kLimit = 4;
  constexpr int kClients = 16;
  auto gate = std::make_shared<Gate>();
  gate->want = kLimit;  // the first handlers meet at the limit; later ones pass
  // Separate from the gate's count because this one goes down again as calls leave.
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  Server server(
      [gate, inside, most](const base::Context&, const Request& request, const Peer&) {
        int now = ++*inside;
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with now at 3, if
        // another call stored 4 first, the loop sees 4 and stops, leaving the larger value in
        // place.
        for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
        }
        Response response;
        if (gate->Arrive()) {
          response.OK = true;
          response.Message = request.Command;
        } else {
          response.Error = "fewer handlers than the limit ran at once";
        }
        --*inside;
        return response;
      },
      ServeOptions{.maxConnections = kLimit});
  std::vector<std::jthread> clients;
  std::vector<base::Result<Response>> replies(kClients, base::Error("not sent"));
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Without a deadline of its own, Send gives up after ten seconds. 30 seconds outlast the
      // gate's 20, so the handler's error text can still reach the test.
      auto [ctx, cancel] = base::WithTimeout(Background(), 30s);
      replies[i] = Send(ctx, server.path(), "c" + std::to_string(i), "", std::nullopt, std::nullopt);
    });
  }
  clients.clear();
  for (int i = 0; i < kClients; ++i) {
    ASSERT_THAT(replies[i], IsOk()) << i;
    EXPECT_TRUE(replies[i]->OK) << replies[i]->Error;
    EXPECT_EQ(replies[i]->Message, "c" + std::to_string(i));
  }
  // Equality checks both sides: the gate needs four calls at once to open, and the server must not
  // let in a fifth.
  EXPECT_EQ(most->load(), kLimit);
  EXPECT_THAT(server.Stop(), IsOk());
}

// Whether the peer has written something or closed, without waiting.
bool readable(int fd) {
  // With a zero timeout poll returns at once. It reports a hang-up even though only POLLIN is
  // asked for, so a closed connection counts as well.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(Serve, AClientThatSendsNothingIsClosedAtTheDeadline) {
  auto calls = std::make_shared<Calls>();
  // Two slots: one for the silent client to hold, one through which the other request is answered
  // meanwhile.
  Server server(recordingHandler(calls), ServeOptions{.maxConnections = 2, .requestTimeout = 1s});
  auto [ctx, cancel] = base::WithTimeout(Background(), 20s);
  auto silent = base::ConnectUnix(ctx, server.path());
  ASSERT_THAT(silent, IsOk());
  auto connected = base::Clock::now();

  // Others are answered meanwhile.
  auto reply = Send(ctx, server.path(), "status", "", std::nullopt, std::nullopt);
  ASSERT_THAT(reply, IsOk());
  EXPECT_TRUE(reply->OK);
  EXPECT_FALSE(readable(silent->get())) << "the silent client was closed before the others were answered";

  // At the deadline the silent client gets the reading error and the end of
  // the stream.
  std::string got;
  // The predicate never stops the read, so it collects everything up to the end of the stream; the
  // check of *stop below tells that from reaching the size cap.
  auto stop = base::ReadUntil(ctx, silent->get(), 1 << 16, got, [](std::string_view) { return false; });
  ASSERT_THAT(stop, IsOk());
  EXPECT_EQ(*stop, base::ReadStop::kEndOfStream);
  // Less than the full second, because the server may have accepted, and started its clock,
  // shortly before `connected` was taken.
  EXPECT_GE(base::Clock::now() - connected, 900ms);
  EXPECT_EQ(got, errorReply("context deadline exceeded"));
  // The one call is Send's; the silent client did not reach the handler.
  EXPECT_EQ(calls->Get().size(), 1u);
}

TEST(Serve, TheDeadlineFreesTheSlotOfASilentClient) {
  auto calls = std::make_shared<Calls>();
  Server server(recordingHandler(calls), ServeOptions{.maxConnections = 1, .requestTimeout = 300ms});
  auto [ctx, cancel] = base::WithTimeout(Background(), 20s);
  // Connecting before Send puts this client first in the backlog, so it is the one that gets the
  // slot.
  auto silent = base::ConnectUnix(ctx, server.path());
  ASSERT_THAT(silent, IsOk());
  auto connected = base::Clock::now();
  // The only slot is the silent client's until its deadline; this request
  // waits in the backlog and is answered after it.
  auto reply = Send(ctx, server.path(), "status", "", std::nullopt, std::nullopt);
  ASSERT_THAT(reply, IsOk());
  EXPECT_TRUE(reply->OK);
  EXPECT_GE(base::Clock::now() - connected, 250ms);
  // No wait is needed: the slot was freed by finishing with this client, so its error reply or the
  // close is already there.
  EXPECT_TRUE(readable(silent->get()));
}

TEST(Serve, ReturnsOnlyAfterARunningHandlerHasFinished) {
  auto gate = std::make_shared<Gate>();
  gate->want = 2;  // only Open() lets the call go on
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Server server([gate, finished](const base::Context&, const Request&, const Peer&) {
    // Deaf to the context, as a slow step of a command may be.
    gate->Arrive();
    Response response;
    response.OK = true;
    response.Message = "late";
    *finished = true;
    return response;
  });
  std::optional<base::Result<Response>> reply;
  std::jthread client([&] {
    auto [ctx, cancel] = base::WithTimeout(Background(), 30s);
    reply.emplace(Send(ctx, server.path(), "status", "", std::nullopt, std::nullopt));
  });
  // The handler must be running before the context is cancelled; otherwise Serve could end without
  // having taken the request.
  ASSERT_TRUE(gate->WaitInside(1));
  // Stop() would not do here: it joins, and Serve cannot return while the handler sits at the
  // closed gate.
  server.Cancel();
  // Gives Serve time to return too early. A slow machine can at worst hide that mistake, not
  // report one that is not there.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(server.Returned()) << "Serve returned while a handler ran";
  // Has to come before Stop(), which would otherwise block until the gate's own 20 seconds had
  // passed.
  gate->Open();
  EXPECT_THAT(server.Stop(), IsOk());
  EXPECT_TRUE(*finished);
  // The reply was written before Serve returned.
  client.join();
  ASSERT_TRUE(reply.has_value());
  ASSERT_THAT(*reply, IsOk());
  EXPECT_EQ((*reply)->Message, "late");
  // The listener is closed.
  EXPECT_THAT(base::ConnectUnix(Background(), server.path()), HasErrorContaining("Connection refused"));
}

TEST(Serve, CancellingWhileASlowHandlerRunsEndsIt) {
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Server server([gate, ended](const base::Context& ctx, const Request&, const Peer&) {
    // `want` is left at 0, so the first arrival opens the gate at once; it only tells the test
    // that the handler has been entered.
    gate->Arrive();
    // A long step that honours the context.
    auto [limited, cancel] = base::WithTimeout(ctx, 20s);
    // `limited` is derived from the server's context, so Stop() ends it too. The reason tells the
    // two apart: cancellation from the server, or the handler's own 20 seconds running out.
    auto why = base::WaitDone(limited);
    Response response;
    response.Error = why.ok() ? "not ended" : why.error().message();
    *ended = true;
    return response;
  });
  std::optional<base::Result<Response>> reply;
  std::jthread client([&] {
    auto [ctx, cancel] = base::WithTimeout(Background(), 30s);
    reply.emplace(Send(ctx, server.path(), "connect", "", std::nullopt, std::nullopt));
  });
  ASSERT_TRUE(gate->WaitInside(1));
  // Nothing but the context can release the handler early. The reply checked below shows that the
  // server still writes its answer after the cancellation.
  EXPECT_THAT(server.Stop(), IsOk());
  EXPECT_TRUE(*ended);
  client.join();
  ASSERT_TRUE(reply.has_value());
  ASSERT_THAT(*reply, IsOk());
  EXPECT_FALSE((*reply)->OK);
  EXPECT_EQ((*reply)->Error, "context canceled");
}

// A daemon stand-in that accepts and reads but answers only what it is told.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::string reply) : path_(dir_.Sub("fake.sock")) {
    auto listener = base::ListenUnix(path_);
    EXPECT_THAT(listener, IsOk());
    listener_ = std::move(*listener);
    auto [ctx, cancel] = base::WithCancel(Background());
    cancel_ = std::move(cancel);
    // Started last, once listener_ and cancel_ are set, since the thread uses the listener. It
    // accepts a single connection, so each Send needs a FakeDaemon of its own.
    thread_ = std::jthread([this, ctx = ctx, reply = std::move(reply)] {
      auto conn = base::Accept(ctx, listener_.get());
      if (!conn.ok()) return;
      std::string got;
      (void)base::ReadUntil(ctx, conn->get(), 1 << 20, got,
                            [](std::string_view piece) { return piece.find('\n') != std::string_view::npos; });
      {
        std::lock_guard lock(mu_);
        // Stored before the reply is written, so a client that has read its reply finds the
        // request complete in request().
        request_ = got;
      }
      // An empty reply means staying silent, which the timeout test relies on.
      if (!reply.empty()) (void)base::WriteAll(ctx, conn->get(), reply);
      (void)base::WaitDone(ctx);  // keeps the connection open until the test ends
    });
  }
  ~FakeDaemon() {
    // Without this the join would hang: the thread waits for the context after replying, or for a
    // client that did not come.
    cancel_();
    thread_.join();
  }
  const std::string& path() const { return path_; }
  // What the client wrote, once a reply has been read.
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  TempDir dir_;
  std::string path_;
  base::UniqueFd listener_;
  base::CancelHandle cancel_;
  std::mutex mu_;  // guards request_
  std::string request_;
  std::jthread thread_;
};

TEST(Send, ReadsOneResponseWithoutWaitingForTheClose) {
  // The first value is the answer; its unknown key, the second value and the unfinished third are
  // ignored. The fake daemon holds the connection open, so a Send that waited for the close would
  // fail at its deadline.
  FakeDaemon daemon(R"({"ok":true,"message":"hi","extra":1}  {"ok":false})"
                    "\n{");
  auto reply = Send(Background(), daemon.path(), "status", "", std::nullopt, std::nullopt);
  ASSERT_THAT(reply, IsOk());
  EXPECT_TRUE(reply->OK);
  EXPECT_EQ(reply->Message, "hi");
}

TEST(Send, TimesOutAtTheContextDeadline) {
  FakeDaemon daemon("");
  auto [ctx, cancel] = base::WithTimeout(Background(), 100ms);
  auto reply = Send(ctx, daemon.path(), "status", "", std::nullopt, std::nullopt);
  EXPECT_THAT(reply, HasError("context deadline exceeded"));
  // Callers can tell a timeout by its code as well as by its text.
  EXPECT_TRUE(!reply.ok() && base::Is(reply.error(), base::Code::kDeadlineExceeded));
}

TEST(Send, ResponseErrors) {
  struct Case {
    std::string reply;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"ok":false,"message":"m"})"
            "\n",
            "daemon returned failure without error"},
           {R"({"ok":"yes"})"
            "\n",
            "json: cannot unmarshal string into Response.ok of type bool"},
           {"not json\n", decoderError("not json\n")},
           {R"({"ok":true,"message":")" + std::string(kMaxResponseBytes, 'm'), "daemon reply exceeds 1048576 bytes"},
       }) {
    // The reply that is too long is never finished or closed, so Send has to give up on reaching
    // the size limit itself.
    FakeDaemon daemon(c.reply);
    EXPECT_THAT(Send(Background(), daemon.path(), "status", "", std::nullopt, std::nullopt), HasError(c.error))
        << c.reply;
  }
}

TEST(Send, TakesRepliesUpToTheLimit) {
  const std::string head = R"({"ok":true,"message":")";
  const std::string tail = "\"}";
  // Head and tail take 24 bytes, so 1048552 letters make a reply of exactly 1048576. No newline
  // follows, so Send must see from the JSON itself that the value is whole.
  FakeDaemon daemon(head + std::string(kMaxResponseBytes - head.size() - tail.size(), 'm') + tail);
  auto reply = Send(Background(), daemon.path(), "status", "", std::nullopt, std::nullopt);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->Message.size(), kMaxResponseBytes - head.size() - tail.size());
}

TEST(Send, WritesOneRequestLine) {
  FakeDaemon daemon(R"({"ok":true})"
                    "\n");
  Target target;
  target.Recommended = true;
  ASSERT_THAT(Send(Background(), daemon.path(), "plan", "{}", target, std::nullopt), IsOk());
  // The absent access is left out rather than written as null, the target holds just the field
  // that was set, and the envelope travels as a string, not as nested JSON.
  EXPECT_EQ(daemon.request(), R"({"command":"plan","envelope_json":"{}","target":{"recommended":true}})"
                              "\n");
}

TEST(Send, ConnectErrorsAndTheDefaultPath) {
  TempDir dir;
  auto missing = Send(Background(), dir.Sub("none.sock"), "status", "", std::nullopt, std::nullopt);
  EXPECT_THAT(missing, HasErrorContaining("connect " + dir.Sub("none.sock") + ": "));
  // The code survives the added "connect" prefix, so callers can recognise a missing socket
  // without comparing text.
  EXPECT_TRUE(!missing.ok() && base::Is(missing.error(), base::Code::kNotFound));
  // The empty path below means the default one, where a running daemon could answer and there
  // would be no connect error to check.
  if (std::filesystem::exists(std::string(kDefaultSocketPath))) GTEST_SKIP() << "a daemon socket exists here";
  EXPECT_THAT(Send(Background(), "", "status", "", std::nullopt, std::nullopt),
              HasErrorContaining("connect /run/talvoro/talvorod.sock: "));
}

TEST(Send, DeadlineIsTheContextsOrTenSeconds) {
  // Passing the time in makes the results exact, so they can be compared for equality.
  auto now = base::Clock::now();
  EXPECT_EQ(sendDeadline(Background(), now), now + 10s);
  auto [cancellable, cancel] = base::WithCancel(Background());
  // Being cancellable is not having a deadline, so the ten seconds still apply.
  EXPECT_EQ(sendDeadline(cancellable, now), now + 10s);
  auto [long_ctx, stop_long] = base::WithDeadline(Background(), now + 120s);
  // Ten seconds is a default and not a cap: a context that allows 120 keeps them, just as one that
  // allows a single second does below.
  EXPECT_EQ(sendDeadline(long_ctx, now), now + 120s);
  auto [short_ctx, stop_short] = base::WithDeadline(Background(), now + 1s);
  EXPECT_EQ(sendDeadline(short_ctx, now), now + 1s);
}

}  // namespace
}  // namespace talvoro::ipc
