// The budget that several executions share: what functions build and what the
// templates print count against it, and running out fails the execution that
// needed more, however the bytes were spread over the executions.
#include <gtest/gtest.h>

#include "tmpl/fixtures.h"
#include "tmpl/template.h"

namespace kestrune::tmpl {
namespace {

using testing::render;

// A sender's list of `n` elements, which the doubling template below walks.
Value listOf(size_t n) {
  Value::List list;
  for (size_t i = 0; i < n; ++i) list.emplace_back(i);
  return Value(Value::Map{{"list", Value(std::move(list))}});
}

// Doubles a one-byte text per element: 2^n bytes printed, about twice that built.
constexpr std::string_view kDoubling =
    R"({{$s := "x"}}{{range .list}}{{$s = printf "%s%s" $s $s}}{{end}}{{$s}})";

TEST(Budget, BoundsWhatSeveralExecutionsBuildAndPrint) {
  struct Case {
    const char* name;
    std::string_view text;
    size_t elements;
    size_t budget;
    std::string want;  // a part of the output or the error
  };
  const Case cases[] = {
      {"printed text counts", "{{.list}}", 0, 1,
       "ERROR: template: m: texts and output exceed the shared budget of 1 bytes"},
      {"what fits is printed", "{{printf \"%s\" \"abc\"}}", 0, 6, "abc"},
      {"built text counts", "{{printf \"%s\" \"abc\"}}", 0, 5,
       "ERROR: template: m: texts and output exceed the shared budget of 5 bytes"},
      // The function itself is held to what is left, so that no single call outgrows the budget.
      {"a function is held to what is left", kDoubling, 20, 1000,
       "error calling printf: result exceeds 490 bytes (left of the shared budget of 1000 bytes)"},
      {"a doubling template within its budget", kDoubling, 8, 1 << 10, std::string(256, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Budget budget(c.budget);
    const std::string got = render(c.text, listOf(c.elements), Environment{.budget = &budget});
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

TEST(Budget, IsSharedByTheExecutionsThatUseIt) {
  Budget budget(1000);
  const Environment env{.budget = &budget};
  // Each render prints and builds 2 × 256 bytes: the first fits, the second finds less left.
  EXPECT_EQ(render(kDoubling, listOf(8), env), std::string(256, 'x'));
  EXPECT_LT(budget.left(), 1000u - 256u);
  const std::string second = render(kDoubling, listOf(8), env);
  EXPECT_TRUE(second.starts_with("ERROR: ")) << second;
  EXPECT_NE(second.find("shared budget of 1000 bytes"), std::string::npos) << second;

  // Without a budget only the execution's own limits apply.
  EXPECT_EQ(render(kDoubling, listOf(8)), std::string(256, 'x'));
}

TEST(Budget, RunningOutIsResourceExhaustion) {
  Budget budget(10);
  const auto parsed = Template::parse("m", "{{.}}", {}).value();
  const auto out = parsed->execute(Value(std::string(11, 'y')), Environment{.budget = &budget});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), base::ErrorKind::ResourceExhausted);
}

}  // namespace
}  // namespace kestrune::tmpl
