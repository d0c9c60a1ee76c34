#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/Clock.h"

namespace ql::platform {
namespace {

// A listener on a free loopback port, a client connected to it and the server's end.
struct Pair {
  TcpSocket listener;
  TcpSocket client;
  TcpSocket server;

  Pair() {
    EXPECT_TRUE(listener.Bind("127.0.0.1", 0));
    EXPECT_TRUE(listener.Listen());
    EXPECT_TRUE(client.Connect("127.0.0.1", listener.LocalPort()));
    EXPECT_TRUE(listener.CanRead(10000));
    server.AdoptHandle(listener.Accept());
    EXPECT_EQ(listener.LastError(), kSocketNoError);
  }
};

TEST(Socket, UnboundSocketFailsWithoutThrowing) {
  TcpSocket s;
  EXPECT_EQ(s.LocalPort(), 0);
  EXPECT_FALSE(s.Listen());
  EXPECT_EQ(s.LastError(), kSocketNotASocket);
  EXPECT_EQ(s.Accept(), kInvalidSocketHandle);
  EXPECT_EQ(s.ReadLine(10), "");
  EXPECT_NE(s.LastError(), kSocketNoError);
  EXPECT_FALSE(s.SendText("x"));
  EXPECT_EQ(s.PeerAddress(), "");
  EXPECT_FALSE(s.Bind("256.0.0.1", 80));
  EXPECT_EQ(s.LastError(), kSocketInvalidArgument);
  EXPECT_FALSE(s.LastErrorText().empty());
  s.Close();
  s.Close();
}

TEST(Socket, ParseIPv4) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"127.0.0.1", 0x7F000001u}, {"0.0.0.0", 0u},   {"255.255.255.255", 0xFFFFFFFFu},
      {"10.1.2.3", 0x0A010203u},  {"256.1.1.1", {}}, {"1.2.3", {}},
      {"1.2.3.4.", {}},           {" 1.2.3.4", {}},  {"1..2.3", {}},
      {"0001.2.3.4", {}},         {"", {}},          {"a.b.c.d", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIPv4(c.text), c.value) << c.text;
    if (c.value) {
      EXPECT_EQ(FormatIPv4(*c.value), c.text);
    }
  }
}

TEST(Socket, SecondBindOfAListenedPortFails) {
  TcpSocket first;
  ASSERT_TRUE(first.Bind("127.0.0.1", 0));
  ASSERT_TRUE(first.Listen());
  const int port = first.LocalPort();
  ASSERT_GT(port, 0);
  // The wildcard address overlaps the loopback one: both must be refused although our sockets
  // allow address reuse.
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    TcpSocket second;
    EXPECT_FALSE(second.Bind(address, port)) << address;
    EXPECT_EQ(second.LastError(), kSocketAddressInUse) << address;
    EXPECT_EQ(second.LocalPort(), 0);
  }
}

TEST(Socket, AcceptNeverBlocks) {
  // A connection that vanished between the wait and the accept must not hold the caller.
  TcpSocket listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen());
  EXPECT_EQ(listener.Accept(), kInvalidSocketHandle);
  EXPECT_EQ(listener.LastError(), kSocketWouldBlock);
}

TEST(Socket, LinesStopAtCrLfAndKeepTheRestBuffered) {
  Pair p;
  ASSERT_TRUE(p.client.SendText("first\r\nsecond\nstill\rsecond\r\n\r\nbody"));
  EXPECT_EQ(p.server.ReadLine(10000), "first");
  EXPECT_EQ(p.server.ReadLine(10000), "second\nstill\rsecond");
  EXPECT_EQ(p.server.ReadLine(10000), "");
  EXPECT_EQ(p.server.LastError(), kSocketNoError);
  char body[4];
  EXPECT_EQ(p.server.ReadExact(body, 4, 10000), 4u);
  EXPECT_EQ(std::string(body, 4), "body");
  EXPECT_EQ(p.server.PeerAddress(), "127.0.0.1");
}

TEST(Socket, LineSplitAcrossArrivals) {
  Pair p;
  std::thread writer([&] {
    for (const char* part : {"ab", "c\r", "\nde", "f\r\n"}) {
      p.client.SendText(part);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(p.server.ReadLine(10000), "abc");
  EXPECT_EQ(p.server.ReadLine(10000), "def");
  writer.join();
}

TEST(Socket, LineLengthLimit) {
  struct Case {
    std::string data;
    bool ok;
  } cases[] = {
      {"12345678\r\n", true},
      {"123456789\r\n", false},
      {std::string(100, 'x'), false},  // no CR LF in sight: refused before it ever comes
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(p.client.SendText(c.data));
    const std::string line = p.server.ReadLine(10000, 8);
    if (c.ok) {
      EXPECT_EQ(p.server.LastError(), kSocketNoError) << c.data;
      EXPECT_EQ(line + "\r\n", c.data);
    } else {
      EXPECT_EQ(p.server.LastError(), kSocketLineTooLong) << c.data;
    }
  }
}

TEST(Socket, TimeOutAndCloseSetTheirCodes) {
  Pair p;
  EXPECT_EQ(p.server.ReadLine(20), "");
  EXPECT_EQ(p.server.LastError(), kSocketTimedOut);
  ASSERT_TRUE(p.client.SendText("part"));
  char buf[10];
  EXPECT_EQ(p.server.ReadExact(buf, 10, 20), 4u);
  EXPECT_EQ(p.server.LastError(), kSocketTimedOut);
  p.client.SendText("no end");
  p.client.Close();
  EXPECT_EQ(p.server.ReadLine(10000), "");
  EXPECT_EQ(p.server.LastError(), kSocketConnectionReset);
}

TEST(Socket, DeadlineEndsWaitsWhateverTheirOwnTimeOut) {
  Pair p;
  p.server.SetDeadline(MonotonicMillis() - 1);
  EXPECT_EQ(p.server.ReadLine(600000), "");
  EXPECT_EQ(p.server.LastError(), kSocketTimedOut);
  EXPECT_FALSE(p.server.CanWrite(600000));
  EXPECT_EQ(p.server.LastError(), kSocketNoError);
  EXPECT_FALSE(p.server.SendText("x"));
  EXPECT_EQ(p.server.LastError(), kSocketTimedOut);
  // A client that dribbles keeps every single wait short, but not the deadline.
  Pair q;
  q.server.SetDeadline(MonotonicMillis() + 100);
  std::thread dribbler([&] {
    for (int i = 0; i < 100000 && q.client.SendText("x"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_EQ(q.server.ReadLine(600000), "");
  EXPECT_EQ(q.server.LastError(), kSocketTimedOut);
  q.server.Close();
  dribbler.join();
}

TEST(Socket, CloseDiscardsInputAndThePeerSeesTheEnd) {
  Pair p;
  ASSERT_TRUE(p.client.SendText("unread request"));
  ASSERT_TRUE(p.server.SendText("answer"));
  ASSERT_TRUE(p.server.CanRead(10000));
  p.server.Close();
  std::string got;
  for (;;) {
    const std::string part = p.client.ReceiveSome(10000);
    if (part.empty()) break;
    got += part;
  }
  EXPECT_EQ(got, "answer");
  EXPECT_EQ(p.client.LastError(), kSocketConnectionReset);
}

TEST(Socket, TimeoutsAndLingerApplyToOpenSockets) {
  Pair p;
  p.server.SetSendTimeout(5000);
  EXPECT_EQ(p.server.LastError(), kSocketNoError);
  p.server.SetReceiveTimeout(5000);
  EXPECT_EQ(p.server.LastError(), kSocketNoError);
  p.server.SetLinger(true, 10000);
  EXPECT_EQ(p.server.LastError(), kSocketNoError);
  EXPECT_TRUE(p.server.CanWrite(1000));
  TcpSocket unopened;
  unopened.SetReceiveTimeout(5000);
  EXPECT_EQ(unopened.LastError(), kSocketNotASocket);
}

TEST(Socket, ErrorTexts) {
  EXPECT_EQ(SocketErrorText(kSocketAddressInUse), "Address already in use");
  EXPECT_EQ(SocketErrorText(kSocketTimedOut), "Connection timed out");
  EXPECT_EQ(SocketErrorText(kSocketConnectionReset), "Connection reset by peer");
  EXPECT_FALSE(SocketErrorText(12345).empty());
}

}  // namespace
}  // namespace ql::platform
