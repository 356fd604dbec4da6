// Bringing a book in over HTTP: the program's real route table against a
// library that fetched a book from a folder server another library filled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/handlers/handlers-files.h"
#include "cmd/handlers/library_epoch.h"
#include "cmd/handlers/versions_current.h"
#include "tests/internal/versions/bring_fixture.h"
#include "tests/support/http_client.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;

// The book reaches the library in two stages. The shelf publishes it and FetchPaths stores its
// history through the service, then the route alone turns that history into files. The documents
// folder and the current service are process-wide settings the routes work from, so both are set
// before the first request.
TEST(MaterialiseRoute, BringsABookAndAnswersWhereItWent) {
  versions::testing::Shelf shelf;
  const std::string head = shelf.publish("Book", {{"a.md", "one"}});
  versions::testing::TempLibrary lib;
  auto opened = versions::Service::Open(lib.root());
  ASSERT_TRUE(opened) << opened.error().message();
  auto svc = *opened;
  ASSERT_TRUE(versions::EnsureRepository(lib.root()));
  ASSERT_TRUE(svc->refreshRepository());
  versions::testing::addShelf(*svc, shelf.shelf.root());
  ASSERT_TRUE(svc->FetchPaths(Context::background(), versions::testing::kShelf, {"Book"}));
  // Kept so that the last lines can put the folder back for tests that run later in the same
  // process.
  const std::string savedDocs = handlers::DocumentsDir();
  handlers::SetDocumentsDir(lib.root());
  handlers::SetCurrentVersionService(svc);

  auto post = [&](const json& body) {
    return request(appServer().port(), "POST", "/api/versions/materialise",
                   {{"X-Quorvel-Library-Epoch", handlers::LibraryEpoch()}, {"Content-Type", "application/json"}},
                   body.dump());
  };
  auto brought = post({{"remote", "shelf"}, {"path", "Book"}});
  EXPECT_EQ(brought.status, 200) << brought.body;
  // Parsing with exceptions off turns a body that is not JSON into a failed comparison that can be
  // printed.
  EXPECT_EQ(json::parse(brought.body, nullptr, false), (json{{"path", "Book"}, {"head", head}}));
  EXPECT_EQ(lib.read("Book/a.md"), "one");

  struct Case {
    json body;
    int status;
    std::string code;
  };
  // These run after the successful call because the first row repeats it: the same request that
  // gave 200 must now give 409.
  const Case cases[] = {
      {{{"remote", "shelf"}, {"path", "Book"}}, 409, "conflict"},  // it has versions here now
      {{{"remote", "nowhere"}, {"path", "Book"}}, 404, "not_found"},
      {{{"remote", "shelf"}, {"path", "Never"}}, 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("code", ""), c.code) << c.body.dump();
  }

  // The service is taken away from the routes before it is closed, so no request can meet a closed
  // one.
  handlers::SetCurrentVersionService(nullptr);
  handlers::SetDocumentsDir(savedDocs);
  (void)svc->Close();
}

}  // namespace
}  // namespace quorvel::testing
