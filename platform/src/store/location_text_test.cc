// A store location in messages and logs: every password hidden, in each form
// libpq reads one from, and everything else as it was.
#include <string.h>

#include <gtest/gtest.h>

#include "ceplatform.h"
#include "location_text.h"

namespace ceplatform {
namespace store {
namespace {

TEST(LocationTextTest, EveryPasswordIsHiddenAndTheRestKept) {
  const struct {
    const char* location;
    const char* shown;
  } cases[] = {
      // The user information of a URI.
      {"postgresql://owner:s3cret@db.example/corkwall",
       "postgresql://owner:***@db.example/corkwall"},
      {"postgres://owner:s3cret@db:5433/corkwall", "postgres://owner:***@db:5433/corkwall"},
      {"postgresql://owner:@db/corkwall", "postgresql://owner:***@db/corkwall"},
      {"postgresql://owner:pa:ss@db/corkwall", "postgresql://owner:***@db/corkwall"},
      {"postgresql://us%40er:p%40ss@db/corkwall", "postgresql://us%40er:***@db/corkwall"},
      {"POSTGRESQL://owner:s3cret@db/corkwall", "POSTGRESQL://owner:***@db/corkwall"},
      {"postgresql://owner@db/corkwall", "postgresql://owner@db/corkwall"},
      {"postgresql://db/corkwall@2024?user=owner", "postgresql://db/corkwall@2024?user=owner"},
      // Passwords in the query: last, first, encoded, in any case, several.
      {"postgresql:///corkwall?host=/run/pg&user=owner&password=s3cret",
       "postgresql:///corkwall?host=/run/pg&user=owner&password=***"},
      {"postgresql:///corkwall?password=s3cret&host=/run/pg",
       "postgresql:///corkwall?password=***&host=/run/pg"},
      {"postgresql:///corkwall?password=p%40ss%26w%3Drd&user=owner",
       "postgresql:///corkwall?password=***&user=owner"},
      {"postgresql:///corkwall?PASSWORD=s3cret", "postgresql:///corkwall?PASSWORD=***"},
      {"postgresql:///corkwall?PassWord=s3cret&user=o",
       "postgresql:///corkwall?PassWord=***&user=o"},
      {"postgresql:///corkwall?pass%77ord=s3cret", "postgresql:///corkwall?pass%77ord=***"},
      {"postgresql:///corkwall?password=&user=owner",
       "postgresql:///corkwall?password=***&user=owner"},
      {"postgresql:///corkwall?sslpassword=k3y&sslkey=/etc/k.pem",
       "postgresql:///corkwall?sslpassword=***&sslkey=/etc/k.pem"},
      {"postgresql://a:b@[::1]:5432/c?password=d&x=1&password=e",
       "postgresql://a:***@[::1]:5432/c?password=***&x=1&password=***"},
      // What only names where a password is, or looks like one, stays.
      {"postgresql:///corkwall?passfile=/home/owner/.pgpass&password=s3cret",
       "postgresql:///corkwall?passfile=/home/owner/.pgpass&password=***"},
      {"postgresql:///corkwall?not_password=1&password",
       "postgresql:///corkwall?not_password=1&password"},
      // A '?' before the '@': libpq reads user information; nothing after shows.
      {"postgresql://db?password=p@ss", "postgresql://db?password=***"},
      // libpq key=value strings, bare and quoted values.
      {"host=/run/postgresql password=s3cret dbname=corkwall",
       "host=/run/postgresql password=*** dbname=corkwall"},
      {"host=db password='a b\\'c' dbname=corkwall", "host=db password=*** dbname=corkwall"},
      {"password = s3cret user=owner", "password = *** user=owner"},
      {"password=a\\ b user=owner", "password=*** user=owner"},
      {"dbname=corkwall PASSWORD=s3cret", "dbname=corkwall PASSWORD=***"},
      {"dbname=corkwall password='never closed user=owner", "dbname=corkwall password=***"},
      {"passfile=/home/owner/.pgpass dbname=corkwall",
       "passfile=/home/owner/.pgpass dbname=corkwall"},
      {"sslpassword='k 3y' sslkey=/etc/k.pem", "sslpassword=*** sslkey=/etc/k.pem"},
      // File paths, as they are.
      {"/srv/corkwall/store@2024.db", "/srv/corkwall/store@2024.db"},
      {"/srv/owner:s3cret@host/store.db", "/srv/owner:s3cret@host/store.db"},
      {"/data/x password=1.db", "/data/x password=1.db"},
      {"data/objectstore.db", "data/objectstore.db"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintableLocation(c.location), c.shown) << c.location;
    EXPECT_EQ(PlatformPrintableLocation(std::string(c.location)), c.shown) << c.location;
  }
}

TEST(LocationTextTest, TheCFunctionCutsAsSnprintfDoes) {
  const char* uri = "postgresql://owner:s3cret@db/corkwall";
  const std::string shown = "postgresql://owner:***@db/corkwall";
  EXPECT_EQ(PlatformPrintableLocation(uri, nullptr, 0), shown.size());
  EXPECT_EQ(PlatformPrintableLocation(nullptr, nullptr, 0), 0u);
  const struct {
    size_t capacity;
    const char* written;
  } cases[] = {
      {1, ""},
      {20, "postgresql://owner:"},
      {shown.size(), "postgresql://owner:***@db/corkwal"},
      {shown.size() + 1, shown.c_str()},
      {64, shown.c_str()},
  };
  for (const auto& c : cases) {
    char out[64];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(PlatformPrintableLocation(uri, out, c.capacity), shown.size()) << c.capacity;
    EXPECT_STREQ(out, c.written) << c.capacity;
    // Nothing past the capacity is touched.
    if (c.capacity < sizeof out) {
      EXPECT_EQ(out[c.capacity], 'x') << c.capacity;
    }
  }
}

}  // namespace
}  // namespace store
}  // namespace ceplatform
