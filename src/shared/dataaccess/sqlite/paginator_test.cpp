/*
 * Tests keyset paging on an items table that each test creates on the StoreTest database. Make
 * builds a one-column Paginator, on the text name or the integer n, in either direction. Forward
 * follows Next cursors until none is left. The cases cover NULL and empty text, NULL integers,
 * page-size edges, a cursor with too few values, and the exact keyset SQL.
 */
#include "shared/dataaccess/sqlite/paginator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/convert/installedmodeconverters.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

using sqlitepaginator::Paginator;

struct Item {
  std::string id;
  std::optional<std::string> name;
  std::optional<int64_t> n;
};

class PaginatorTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Exec("CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT, n INTEGER)");
  }
  void Add(const std::string& id, std::optional<std::string> name, std::optional<int64_t> n) {
    Exec("INSERT INTO items (id, name, n) VALUES (?, ?, ?)", id, name, n);
  }
  // by_int selects the nullable integer column n, otherwise the text column name; desc sets the
  // column's direction.
  Paginator<Item> Make(bool by_int, bool desc) {
    Paginator<Item> p;
    p.DB = db_.get();
    p.BaseQuery = {"*", "items", {}};
    if (by_int) {
      p.SortColumns = {{"n",
                        [](const Item& i) -> page::Value {
                          // A NULL n goes into the cursor as an absent value.
                          if (!i.n) return std::monostate{};
                          return *i.n;
                        },
                        page::ValueType::Int, desc}};
    } else {
      p.SortColumns = {{"name",
                        [](const Item& i) -> page::Value { return i.name.value_or(""); },
                        page::ValueType::String, desc}};
    }
    p.IDGetter = [](const Item& i) { return i.id; };
    p.Scan = [](const Row& r) -> Result<Item> {
      return Item{r.Text("id"), r.OptText("name"), r.OptInt64("n")};
    };
    return p;
  }
  static std::vector<std::string> Ids(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& i : items) out.push_back(i.id);
    return out;
  }
  // Every page forward from the first; fails the test when paging does not end.
  std::vector<std::vector<std::string>> Forward(const Paginator<Item>& p, int size) {
    std::vector<std::vector<std::string>> pages;
    std::optional<page::Cursor> cur;
    // The guard caps the loop at 1000 pages, so a cursor that never advances fails the test
    // instead of hanging.
    for (int guard = 0; guard < 1000; ++guard) {
      auto res = p.ReadPage(Background(), cur, size);
      EXPECT_TRUE(res) << res.error().Message();
      if (!res) break;
      pages.push_back(Ids(res->Rows));
      if (!res->Cursors.Next) return pages;
      cur = res->Cursors.Next;
    }
    ADD_FAILURE() << "paging did not end";
    return pages;
  }
};

TEST_F(PaginatorTest, TextColumnWithNullAndEmptyPagesEveryRowOnce) {
  // Rows holding both NULL and '' once returned the same page forever.
  Add("5", std::nullopt, 1);
  Add("9", std::nullopt, 2);
  Add("1", "", 3);
  Add("7", "", 4);
  Add("3", "b", 5);
  // Ascending: NULL and '' both sort as '', so ids 1, 5, 7 and 9 come first, in id order, and "b"
  // (3) comes last. Descending puts 3 first; the id tie-break stays ascending.
  for (bool desc : {false, true}) {
    auto pages = Forward(Make(false, desc), 2);
    std::vector<std::string> all;
    for (auto& pg : pages) all.insert(all.end(), pg.begin(), pg.end());
    std::vector<std::string> want = desc ? std::vector<std::string>{"3", "1", "5", "7", "9"}
                                         : std::vector<std::string>{"1", "5", "7", "9", "3"};
    EXPECT_EQ(all, want) << "desc=" << desc;
  }
}

TEST_F(PaginatorTest, NullIntegersDoNotEndPaging) {
  Add("a", "x", std::nullopt);
  Add("b", "x", 5);
  Add("c", "x", std::nullopt);
  Add("d", "x", 1);
  Add("e", "x", 5);
  for (bool desc : {false, true}) {
    auto pages = Forward(Make(true, desc), 1);
    std::vector<std::string> all;
    for (auto& pg : pages) all.insert(all.end(), pg.begin(), pg.end());
    // Ascending: the NULLs a and c come first, then d (1), then b and e (5). Descending reverses
    // the values but keeps the ids ascending inside each value.
    std::vector<std::string> want = desc ? std::vector<std::string>{"b", "e", "d", "a", "c"}
                                         : std::vector<std::string>{"a", "c", "d", "b", "e"};
    EXPECT_EQ(all, want) << "desc=" << desc;
  }
}

TEST_F(PaginatorTest, PageBoundaries) {
  for (int i = 0; i < 4; ++i) Add(Sprintf("id%d", i), "same", i);
  Paginator<Item> p = Make(false, false);
  struct Case {
    int size;
    size_t rows;
    bool next;
  } cases[] = {{4, 4, false}, {5, 4, false}, {3, 3, true}, {0, 0, true}, {-3, 0, true}};
  for (const Case& c : cases) {
    auto res = p.ReadPage(Background(), std::nullopt, c.size);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Rows.size(), c.rows) << c.size;
    EXPECT_EQ(res->Cursors.Next.has_value(), c.next) << c.size;
    EXPECT_FALSE(res->Cursors.Previous) << c.size;
  }
  // pageSize + 1 rows: the next page holds the last row and points back to the first.
  auto first = p.ReadPage(Background(), std::nullopt, 3);
  ASSERT_TRUE(first && first->Cursors.Next);
  // Every name is "same", so the id tie-break orders id0..id3, and the extra fourth row, id3,
  // becomes Next.
  EXPECT_EQ(first->Cursors.Next->ID, "id3");
  auto second = p.ReadPage(Background(), first->Cursors.Next, 3);
  ASSERT_TRUE(second);
  EXPECT_EQ(Ids(second->Rows), std::vector<std::string>{"id3"});
  EXPECT_FALSE(second->Cursors.Next);
  ASSERT_TRUE(second->Cursors.Previous);
  // The backward read from id3 returns id2, id1, id0; its last row, id0, is the start of the
  // previous page.
  EXPECT_EQ(second->Cursors.Previous->ID, "id0");
  // A cursor at the first row has no previous page.
  auto again = p.ReadPage(Background(), second->Cursors.Previous, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(Ids(again->Rows), (std::vector<std::string>{"id0", "id1", "id2"}));
  // Nothing lies before id0, so the backward read is empty.
  EXPECT_FALSE(again->Cursors.Previous);
}

TEST_F(PaginatorTest, ShortCursorIsAnInvalidQuery) {
  Add("a", "x", 1);
  page::Cursor c;
  c.ID = "a";
  // The cursor has no values for one sort column, so BuildQuery fails before any SQL runs.
  auto res = Make(false, false).ReadPage(Background(), c, 2);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is<domainerrors::InvalidListQuery>(res.error()));
}

TEST_F(PaginatorTest, ConditionText) {
  std::vector<sqlitepaginator::ColumnSpec> cols = {{"name", page::ValueType::String, false},
                                                  {"frames.type", page::ValueType::String, false}};
  // The cursor holds the values "n" and "t", no value types and the ID "x".
  page::Cursor c{{std::string("n"), std::string("t")}, {}, "x"};
  std::vector<sqlitepaginator::QueryArg> args;
  EXPECT_EQ(sqlitepaginator::internal::BuildCursorWhere(cols, "id", c, false, args),
            "(COALESCE(name, '') > ?) OR (COALESCE(name, '') = ? AND (COALESCE(frames.type, '') > ? "
            "OR (COALESCE(frames.type, '') = ? AND id >= ?)))");
  // One value for each "?": the beyond and equal checks for each of the two columns, plus the ID.
  // BuildCursorWhere alone adds no range or limit values.
  EXPECT_EQ(args.size(), 5u);
  EXPECT_EQ(sqlitepaginator::internal::QuoteIdent("frames.type"), "\"frames\".\"type\"");
}

}  // namespace
}  // namespace kavet::sqlite
