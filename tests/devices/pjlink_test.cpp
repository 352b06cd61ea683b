/*
 * Tests the PJLink driver in three layers: the pure text translations, then single queries over a
 * scripted stream, then whole polls against a simulator on loopback. A poll test starts a
 * simulator with chosen answers, calls Poll with a dial function that connects to the simulator's
 * port, and compares the returned Status with what the device was set to say. The simulator also
 * records what it received, so tests can check the order of queries and how far a poll went before
 * it stopped. French labels and error texts are part of the expected results, so changing one in
 * the driver means changing it here.
 */
#include "devices/pjlink.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/dial.h"
#include "net/socket.h"
#include "support/pjlink_sim.h"

namespace varlo::devices {
namespace {

using namespace std::chrono_literals;
using testsupport::PJLinkSim;
using testsupport::PJLinkSimConfig;

// Bounds the wall-clock time of polls that must end early. It leaves wide room above the 400 ms
// limit and the 100 ms cancellation used below, so a loaded machine does not fail them.
constexpr Duration kPrompt = 2s;
// The poll limit of tests that wait for a silent device.
constexpr Duration kShortLimit = 400ms;

// ---- Translations ----

TEST(Translate, AnswerTables) {
  // Each answer goes through all three translators, so a row also says what the other two make of
  // it. "31" is both a full mute and the input "Numérique 1"; an empty expectation means the
  // translator has no word for that answer.
  struct Case {
    std::string_view answer, power, mute, input;
  } cases[] = {
      {"0", "off", "", "0"},
      {"1", "on", "", "1"},
      {"2", "cooling", "", "2"},
      {"3", "warming", "", "3"},
      {"4", "", "", "4"},
      {"", "", "", ""},
      {"11", "", "image", "RGB 1"},
      {"21", "", "son", "Vidéo 1"},
      {"31", "", "image et son", "Numérique 1"},
      {"30", "", "", "Numérique 0"},
      {"10", "", "", "RGB 0"},
      {"20", "", "", "Vidéo 0"},
      {"41", "", "", "Stockage 1"},
      {"52", "", "", "Réseau 2"},
      {"6Z", "", "", "Interne Z"},
      {"71", "", "", "71"},
      {"01", "", "", "01"},
      {"311", "", "", "311"},
      {"ERR1", "", "", "ERR1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    EXPECT_EQ(pjlinkPower(c.answer), c.power);
    EXPECT_EQ(pjlinkMute(c.answer), c.mute);
    // An answer that is no known two-character input code comes back unchanged: "71" and "01"
    // start with an unknown digit, "311" is too long and "4" too short. The second character may
    // be a letter, as in "6Z".
    EXPECT_EQ(pjlinkInput(c.answer), c.input);
  }
}

TEST(Translate, ErrorStatusPositions) {
  // The position of a character picks the part and its value the severity: 1 is a warning, 2 an
  // error. In "020100" the second character gives the light source an error and the fourth gives
  // the cover a warning. "3x9 -0" has the right length, but none of its characters is 1 or 2, so
  // it raises nothing.
  struct Case {
    std::string_view answer;
    std::map<std::string, std::string> alerts;
  } cases[] = {
      {"000000", {}},
      {"020100", {{"Source lumineuse", "error"}, {"Capot", "warning"}}},
      {"121212",
       {{"Ventilation", "warning"},
        {"Source lumineuse", "error"},
        {"Température", "warning"},
        {"Capot", "error"},
        {"Filtre", "warning"},
        {"Autre", "error"}}},
      {"3x9 -0", {}},
      {"02010", {}},    // five characters: not read
      {"0201000", {}},  // seven characters: not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    // pjlinkAlerts writes into the Status it is given, so each row starts from a new one and
    // alerts cannot carry over.
    Status s;
    pjlinkAlerts(s, c.answer);
    EXPECT_EQ(s.alerts, c.alerts);
  }
}

TEST(Translate, LampHoursAndDecimals) {
  // The answer is read as pairs, of which only the hours are kept. A last value without a partner
  // is dropped, so "1200 1 300" gives only 1200. Hours that do not parse, or overflow 64 bits,
  // lose their own pair but not the later ones: "x 1 300 0" still gives 300.
  struct Case {
    std::string_view answer;
    std::vector<std::int64_t> hours;
  } cases[] = {
      {"1234 1", {1234}},     {"1200 1 300 0", {1200, 300}},        {"1200", {}},
      {"1200 1 300", {1200}}, {"  1200\t 1   300 0 ", {1200, 300}}, {"x 1 300 0", {300}},
      {"+5 1 -2 0", {5, -2}}, {"99999999999999999999 1 7 0", {7}},  {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    EXPECT_EQ(pjlinkLampHours(c.answer), c.hours);
  }
  // Both ends of the 64-bit range parse exactly. One above the maximum, in the list below, must
  // give nullopt and not wrap round to a negative number.
  EXPECT_EQ(parseDecimal("120"), 120);
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  // The whole text has to be the number: a leading blank, trailing letters or a sign without
  // digits give nullopt, not a partial value.
  for (std::string_view bad : {"", "+", "-", "1.5", "12a", " 12", "9223372036854775808", "0x10"}) {
    EXPECT_EQ(parseDecimal(bad), std::nullopt) << bad;
  }
}

TEST(Translate, DigestIsLowercaseMd5OfChallengeThenPassword) {
  // md5("498e4a67JBMIAProjectorLink"), the example of the PJLink standard.
  EXPECT_EQ(pjlinkDigest("498e4a67", "JBMIAProjectorLink"), "5d8409bc1c3fa39749434aa3a5c38682");
}

// ---- The exchange on a scripted stream ----

// Lines handed out in order; the end of the script reads as a closed connection.
class ScriptStream : public PJLinkStream {
 public:
  // The lines are copied into a deque because readLine takes them from the front.
  explicit ScriptStream(std::vector<std::string> lines) : lines_(lines.begin(), lines.end()) {}
  Result<std::string> readLine() override {
    // With the script used up, each further read fails, so a query that has skipped all its lines
    // ends with an error and cannot wait forever.
    if (lines_.empty()) return fail(net::ErrEof);
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }
  Result<void> write(std::string_view data) override {
    // One entry per call is kept, so tests see both the bytes sent and how they were split: digest
    // and request must leave in a single write.
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;

 private:
  std::deque<std::string> lines_;
};

TEST(Query, DigestGoesInFrontOfTheFirstRequestOnly) {
  // The second line begins with a line feed, which is what a reader that splits on carriage
  // returns sees from a device that ends its lines with both characters.
  ScriptStream s({"%1CLSS=1", "\n%1POWR=0 "});
  pjlink p(s);
  p.digest = "0123456789abcdef0123456789abcdef";
  auto a = p.query('1', "CLSS");
  auto b = p.query('1', "POWR");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->value, "1");
  EXPECT_EQ(b->value, "0");  // line feed and blanks trimmed
  // The first query uses up the digest, so the second request starts directly with its own "%1".
  EXPECT_TRUE(p.digest.empty());
  EXPECT_EQ(s.writes,
            (std::vector<std::string>{"0123456789abcdef0123456789abcdef%1CLSS ?\r", "%1POWR ?\r"}));
}

TEST(Query, RepliesSkipsAndFailures) {
  // A query has three outcomes: a value with ok true, an error code from the device with ok false,
  // or a failed Result when the exchange itself breaks. "ERR" with one more character counts as a
  // code, so "ERR1" and "ERRA" are codes while "ERR12" is an ordinary value, for example of a
  // device name.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    char cls;
    std::string cmd, arg;
    std::string request;
    std::optional<QueryReply> reply;  // nullopt: an error
    bool auth = false;                // the error is errPJLinkAuth
  } cases[] = {
      {"plain", {"%1NAME=Salle 1"}, '1', "NAME", "", "%1NAME ?\r", QueryReply{"Salle 1", true}},
      {"empty value", {"%1INFO="}, '1', "INFO", "", "%1INFO ?\r", QueryReply{"", true}},
      {"class 2 with argument",
       {"%2INNM=HDMI"},
       '2',
       "INNM",
       "31",
       "%2INNM ?31\r",
       QueryReply{"HDMI", true}},
      {"ERR1", {"%1NAME=ERR1"}, '1', "NAME", "", "%1NAME ?\r", QueryReply{"ERR1", false}},
      {"ERR4", {"%1POWR=ERR4"}, '1', "POWR", "", "%1POWR ?\r", QueryReply{"ERR4", false}},
      {"ERRA is an error code too",
       {"%1POWR=ERRA"},
       '1',
       "POWR",
       "",
       "%1POWR ?\r",
       QueryReply{"ERRA", false}},
      {"ERR12 is a value",
       {"%1NAME=ERR12"},
       '1',
       "NAME",
       "",
       "%1NAME ?\r",
       QueryReply{"ERR12", true}},
      {"unrelated lines skipped",
       {"", "%1POWR=1", "%2NAME=x", "PJLINK 0", "%1NAMEX", "%1NAME=ok"},
       '1',
       "NAME",
       "",
       "%1NAME ?\r",
       QueryReply{"ok", true}},
      {"class 1 reply does not answer class 2",
       {"%1SVER=1.0"},
       '2',
       "SVER",
       "",
       "%2SVER ?\r",
       std::nullopt},
      {"password refused",
       {"%1POWR=1", "PJLINK ERRA"},
       '1',
       "CLSS",
       "",
       "%1CLSS ?\r",
       std::nullopt,
       true},
      {"closed", {}, '1', "CLSS", "", "%1CLSS ?\r", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptStream s(c.lines);
    pjlink p(s);
    auto r = p.query(c.cls, c.cmd, c.arg);
    // The request is compared before the outcome, so the failing rows must have sent it too, and
    // just once. A query that skips unrelated lines goes on reading without asking again.
    EXPECT_EQ(s.writes, std::vector<std::string>{c.request});
    if (c.reply) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->value, c.reply->value);
      EXPECT_EQ(r->ok, c.reply->ok);
    } else {
      ASSERT_FALSE(r);
      // A refused password has to be told apart from a lost connection. In the class mismatch row
      // "%1SVER=1.0" is skipped and the script then ends, which is a plain read error. "PJLINK
      // ERRA" stops the query with errPJLinkAuth, whereas "PJLINK 0" in an earlier row is just
      // skipped.
      EXPECT_EQ(isError(r.error(), errPJLinkAuth), c.auth);
    }
  }
}

// ---- Polls against the simulator on loopback ----

// Polls 192.168.1.20 (a LAN address that passes the target check) while the dial
// reaches the simulator.
Status pollSim(const PJLinkSim& sim, const std::string& secret = {},
               Duration limit = kPollTimeout) {
  // The port is copied out so that the dial lambda holds a plain number and no reference to the
  // simulator.
  const std::uint16_t port = sim.port();
  PollOptions opts{
      .dial =
          [port](const Context& ctx, const std::string& host, std::uint16_t p) {
            // These checks run inside the poll's own dial call. They show that the driver hands
            // over the configured host unchanged together with 4352, the standard PJLink port,
            // before the connection is redirected to loopback.
            EXPECT_EQ(host, "192.168.1.20");
            EXPECT_EQ(p, 4352);
            return net::dialTcp(ctx, "127.0.0.1", port, net::kNoTimeout);
          },
      .timeout = limit,
  };
  // The id has no part in the exchange; it is set so that a test can see it come back in the
  // Status.
  return Poll(Context(), {.id = 9, .driver = "pjlink", .host = "192.168.1.20", .secret = secret},
              opts);
}

std::unique_ptr<PJLinkSim> startSim(PJLinkSimConfig config) {
  auto sim = PJLinkSim::start(std::move(config));
  // ASSERT macros return void and cannot be used in a function with a result. A failed start is
  // therefore recorded here and returned as null, and each caller stops its own test with
  // ASSERT_TRUE. The message is only built when the check fails, so error() is not called on a
  // started simulator.
  EXPECT_TRUE(sim) << sim.error().message();
  return sim ? std::move(*sim) : nullptr;
}

// The order counts, since tests compare it with what the simulator received. CLSS comes first
// because its answer decides whether class 2 queries follow.
const std::vector<std::string> kClass1Queries = {"CLSS", "POWR", "INPT", "AVMT", "ERST",
                                                 "LAMP", "NAME", "INF1", "INF2", "INFO"};
// Adds five queries to the class 1 list. INNM sits right after INPT because it needs that answer
// as its argument; the other four come last, after INFO.
const std::vector<std::string> kClass2Queries = {"CLSS", "POWR", "INPT", "INNM", "AVMT",
                                                 "ERST", "LAMP", "NAME", "INF1", "INF2",
                                                 "INFO", "SVER", "SNUM", "FILT", "IRES"};

TEST(PollPJLink, Class1DeviceWithoutPassword) {
  // An empty configuration makes a class 1 device without a password, and the values expected
  // below are the simulator's defaults.
  auto sim = startSim({});
  ASSERT_TRUE(sim);
  Status st = pollSim(*sim);
  EXPECT_TRUE(st.online);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.id, 9);
  EXPECT_EQ(st.power, "on");
  EXPECT_EQ(st.input, "Numérique 1");
  EXPECT_EQ(st.mute, "");
  EXPECT_TRUE(st.alerts.empty());
  EXPECT_EQ(st.lampHours, std::vector<std::int64_t>{1234});
  EXPECT_EQ(st.name, "Salle 101");
  EXPECT_EQ(st.maker, "EPSON");
  EXPECT_EQ(st.model, "EB-L1500U");
  EXPECT_TRUE(st.extra.empty());  // INFO answered empty
  EXPECT_EQ(st.firmware, "");
  EXPECT_EQ(st.filterHours, 0);
  EXPECT_EQ(sim->commands(), kClass1Queries);  // no class 2 query
  EXPECT_EQ(sim->requests().front(), "%1CLSS ?");
  // All ten queries share one connection; a poll that reconnected for each would show a higher
  // count.
  EXPECT_EQ(sim->connections(), 1);
}

TEST(PollPJLink, Class2DeviceAllFifteenQueriesInOrder) {
  auto sim = startSim({.deviceClass = '2', .answers = {{"INFO", "Lampe eco"}}});
  ASSERT_TRUE(sim);
  Status st = pollSim(*sim);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.input, "HDMI 1");  // the input's own name
  EXPECT_EQ(st.firmware, "1.04");
  EXPECT_EQ(st.serial, "X4AB0123");
  EXPECT_EQ(st.filterHours, 120);
  EXPECT_EQ(st.extra, (std::map<std::string, std::string>{{"Informations", "Lampe eco"},
                                                          {"Résolution d'entrée", "1920x1080"}}));
  EXPECT_EQ(sim->commands(), kClass2Queries);
  auto reqs = sim->requests();
  // Stops the test on a wrong count, so the indexed reads below stay within the vector.
  ASSERT_EQ(reqs.size(), 15u);
  EXPECT_EQ(reqs[3], "%2INNM ?31");  // the raw INPT answer as argument
  EXPECT_EQ(reqs[11], "%2SVER ?");
}

// Answers and what they make of the status, through the whole poll.
TEST(PollPJLink, AnswersBecomeStatusFields) {
  // A row overrides only the answers it is about and leaves the rest at the simulator's defaults.
  // Its check therefore looks at the fields concerned, plus at times a later one such as the model
  // to show that the poll went on.
  struct Case {
    const char* name;
    PJLinkSimConfig config;
    std::function<void(const Status&)> check;
  } cases[] = {
      {"INNM ERR1 keeps the INPT label",
       {.deviceClass = '2', .answers = {{"INNM", "ERR1"}}},
       [](const Status& s) { EXPECT_EQ(s.input, "Numérique 1"); }},
      {"INNM empty keeps the INPT label",
       {.deviceClass = '2', .answers = {{"INNM", ""}}},
       [](const Status& s) { EXPECT_EQ(s.input, "Numérique 1"); }},
      {"ERST sets alerts",
       {.answers = {{"ERST", "020100"}}},
       [](const Status& s) {
         EXPECT_EQ(s.alerts, (std::map<std::string, std::string>{{"Source lumineuse", "error"},
                                                                 {"Capot", "warning"}}));
       }},
      {"two lamps",
       {.answers = {{"LAMP", "1200 1 300 0"}}},
       [](const Status& s) {
         EXPECT_EQ(s.lampHours, (std::vector<std::int64_t>{1200, 300}));
       }},
      {"lamp without partner",
       {.answers = {{"LAMP", "1200"}}},
       [](const Status& s) { EXPECT_TRUE(s.lampHours.empty()); }},
      {"IRES no signal",
       {.deviceClass = '2', .answers = {{"IRES", "-"}}},
       [](const Status& s) { EXPECT_EQ(s.extra.count("Résolution d'entrée"), 0u); }},
      {"IRES unknown",
       {.deviceClass = '2', .answers = {{"IRES", "*"}}},
       [](const Status& s) { EXPECT_TRUE(s.extra.empty()); }},
      {"FILT not a number",
       {.deviceClass = '2', .answers = {{"FILT", "n/a"}}},
       [](const Status& s) {
         EXPECT_EQ(s.filterHours, 0);
         // A zero is left out of the JSON altogether, so a FILT answer that is no number shows up
         // as an absent key and not as zero hours.
         EXPECT_EQ(json::encode(s).find("filterHours"), std::string::npos);
       }},
      {"muted image and sound, cooling",
       {.answers = {{"AVMT", "31"}, {"POWR", "2"}}},
       [](const Status& s) {
         EXPECT_EQ(s.mute, "image et son");
         EXPECT_EQ(s.power, "cooling");
       }},
      {"error codes leave fields unset and the poll goes on",
       {.answers = {{"POWR", "ERR3"}, {"INPT", "ERR2"}, {"NAME", "ERR4"}, {"LAMP", "ERR1"}}},
       [](const Status& s) {
         // An error code is still a reply, so it does not count as a broken exchange. The model is
         // asked for after all four refused queries, and its presence shows that none of them
         // ended the poll.
         EXPECT_EQ(s.error, "");
         EXPECT_EQ(s.power, "");
         EXPECT_EQ(s.input, "");
         EXPECT_EQ(s.name, "");
         EXPECT_TRUE(s.lampHours.empty());
         EXPECT_EQ(s.model, "EB-L1500U");
       }},
      {"CLSS error means class 1",
       {.deviceClass = '2', .answers = {{"CLSS", "ERR1"}}},
       [](const Status& s) { EXPECT_EQ(s.firmware, ""); }},
      {"CLSS 10 is below 2 as text",
       {.deviceClass = '2', .answers = {{"CLSS", "10"}}},
       [](const Status& s) { EXPECT_EQ(s.serial, ""); }},
      {"CLSS 3 is class 2",
       {.deviceClass = '3'},
       [](const Status& s) { EXPECT_EQ(s.serial, "X4AB0123"); }},
      {"unrelated lines before every reply are skipped",
       {.unrelated = {"%1XXXX=1", "%2POWR=0", "PJLINK 0", "bruit"}},
       [](const Status& s) {
         EXPECT_EQ(s.error, "");
         // "%2POWR=0" has the right command but the wrong class. Had it been taken as the answer,
         // power would read "off" here.
         EXPECT_EQ(s.power, "on");
         EXPECT_EQ(s.model, "EB-L1500U");
       }},
      {"line feed after the carriage return",
       {.lineEnd = "\r\n"},
       [](const Status& s) {
         EXPECT_EQ(s.error, "");
         EXPECT_EQ(s.input, "Numérique 1");
       }},
  };
  // The CLSS answer is compared as text: "10" sorts before "2" and so means class 1, while "3"
  // sorts after it and brings in the class 2 queries. In the "10" row the simulator is set to
  // class 2 and has a serial number to give, so an empty serial means that it was not asked.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = startSim(c.config);
    ASSERT_TRUE(sim);
    Status st = pollSim(*sim);
    EXPECT_TRUE(st.online);
    c.check(st);
  }
}

TEST(PollPJLink, PasswordDigestOnTheFirstRequestOnly) {
  auto sim = startSim({.password = "JBMIAProjectorLink", .deviceClass = '2'});
  ASSERT_TRUE(sim);
  Status st = pollSim(*sim, "JBMIAProjectorLink");
  EXPECT_TRUE(st.online);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.power, "on");
  auto reqs = sim->requests();
  ASSERT_EQ(reqs.size(), 15u);
  // This is the digest from the translation test above, so the simulator's challenge is "498e4a67"
  // here. It stands in front of the request with no separator.
  EXPECT_EQ(reqs[0], "5d8409bc1c3fa39749434aa3a5c38682%1CLSS ?");
  // A hexadecimal digest cannot begin with '%', so the first character is enough to show that a
  // later request carries none.
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].front(), '%') << reqs[i];
}

TEST(PollPJLink, GreetingAndPasswordCases) {
  // The online flag and the error are independent: a device that greets as PJLink counts as online
  // even if it then refuses the password or hangs up. The request count shows where the poll
  // stopped: 0 means at the greeting, 1 means after CLSS.
  struct Case {
    const char* name;
    PJLinkSimConfig config;
    std::string secret;
    bool online;
    std::string error;
    std::size_t requests;  // requests the device received
  } cases[] = {
      {"password demanded, none configured",
       {.password = "pw"},
       "",
       true,
       "le projecteur demande le mot de passe PJLink",
       0},
      {"wrong password", {.password = "pw"}, "autre", true, "mot de passe PJLink refusé", 1},
      {"greeting refuses",
       {.greeting = "PJLINK ERRA"},
       "pw",
       true,
       "mot de passe PJLink refusé",
       0},
      {"not PJLink",
       {.greeting = "HTTP/1.1 400 Bad Request"},
       "",
       false,
       "réponse inattendue, ce n'est pas un appareil PJLink",
       0},
      {"class number unknown",
       {.greeting = "PJLINK 2"},
       "",
       false,
       "réponse inattendue, ce n'est pas un appareil PJLink",
       0},
      {"closed after the greeting",
       {.closeAt = "CLSS"},
       "",
       true,
       "échange interrompu : lecture : connexion fermée par l'autre côté",
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = startSim(c.config);
    ASSERT_TRUE(sim);
    Status st = pollSim(*sim, c.secret);
    EXPECT_EQ(st.online, c.online);
    EXPECT_EQ(st.error, c.error);
    // None of these polls gets past CLSS, so even the first status field must still be empty.
    EXPECT_EQ(st.power, "");
    EXPECT_EQ(sim->requests().size(), c.requests);
  }
}

TEST(PollPJLink, SilentDeviceAndDeadDevice) {
  auto sim = startSim({.silent = true});
  ASSERT_TRUE(sim);
  auto start = Clock::now();
  Status st = pollSim(*sim, {}, kShortLimit);
  EXPECT_LT(Clock::now() - start, kPrompt);
  // An open connection is not enough to count as online. The dial succeeds here, but no greeting
  // arrives within the limit.
  EXPECT_FALSE(st.online);
  EXPECT_EQ(st.error, "pas de réponse PJLink");

  PollOptions refused{
      .dial = [](const Context&, const std::string&, std::uint16_t) -> Result<net::Socket> {
        return fail(net::ErrRefused);
      }};
  // The address is IPv6 with a zone, so the message has to put brackets round it to keep its
  // colons apart from the port, and the zone stays inside them.
  Status dead = Poll(Context(), {.driver = "pjlink", .host = "fe80::5%eth0"}, refused);
  EXPECT_FALSE(dead.online);
  EXPECT_EQ(dead.error, "ne répond pas sur [fe80::5%eth0]:4352 (PJLink activé ?)");
}

TEST(PollPJLink, TimeOutKeepsWhatWasGathered) {
  {
    SCOPED_TRACE("stops answering after NAME");
    // INF1 comes right after NAME in the query order, so the fields up to the name must be filled
    // and the maker must not.
    auto sim = startSim({.stallAt = "INF1"});
    ASSERT_TRUE(sim);
    auto start = Clock::now();
    Status st = pollSim(*sim, {}, kShortLimit);
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.error, "échange interrompu : lecture : délai d'attente dépassé");
    EXPECT_EQ(st.power, "on");
    EXPECT_EQ(st.name, "Salle 101");
    EXPECT_EQ(st.maker, "");
    EXPECT_GE(st.rtt, 0);
  }
  {
    SCOPED_TRACE("stops answering at INFO");
    auto sim = startSim({.deviceClass = '2', .stallAt = "INFO"});
    ASSERT_TRUE(sim);
    Status st = pollSim(*sim, {}, kShortLimit);
    EXPECT_TRUE(st.online);
    // Unlike the stall at INF1, this one is no error: everything up to the model has been read,
    // and a poll that times out from INFO on ends quietly. The class 2 queries come after INFO, so
    // their fields stay empty.
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(st.model, "EB-L1500U");
    EXPECT_EQ(st.firmware, "");
    EXPECT_EQ(st.serial, "");
    EXPECT_EQ(st.filterHours, 0);
    EXPECT_TRUE(st.extra.empty());
  }
  {
    SCOPED_TRACE("connection closed at POWR");
    auto sim = startSim({.closeAt = "POWR"});
    ASSERT_TRUE(sim);
    // The default limit will do here, because a closed connection ends the read at once and
    // nothing has to time out.
    Status st = pollSim(*sim);
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.error, "échange interrompu : lecture : connexion fermée par l'autre côté");
  }
}

TEST(PollPJLink, SlowAnswersWithinTheLimitStillComplete) {
  // If each of the ten class 1 answers comes 20 ms late, the poll takes about 200 ms. Such
  // slowness must not be reported as an interruption.
  auto sim = startSim({.delay = 20ms});
  ASSERT_TRUE(sim);
  Status st = pollSim(*sim);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.model, "EB-L1500U");
  EXPECT_GE(st.rtt, 0);
}

TEST(PollPJLink, CancelledRelayEndsThePoll) {
  // The greeting still arrives, so the poll is waiting for its first answer when the cancellation
  // comes, and it has to wake from that read.
  auto sim = startSim({.stallAt = "CLSS"});
  ASSERT_TRUE(sim);
  auto [ctx, cancel] = withCancel(Context());
  // The thread gets its own copy of cancel. Declared after the simulator and the context, the
  // jthread is joined before either is destroyed, even when a check returns early.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const std::uint16_t port = sim->port();
  auto start = Clock::now();
  Status st = Poll(ctx, {.driver = "pjlink", .host = "10.0.0.7"},
                   {.dial = [port](const Context& c, const std::string&, std::uint16_t) {
                     return net::dialTcp(c, "127.0.0.1", port, net::kNoTimeout);
                   }});
  EXPECT_LT(Clock::now() - start, kPrompt);
  // Only the common prefix is compared; the reason that follows it is left open.
  EXPECT_TRUE(st.error.starts_with("échange interrompu : ")) << st.error;
}

}  // namespace
}  // namespace varlo::devices
