#include "controlplane/htmltemplate.h"

#include <gtest/gtest.h>

namespace vl::controlplane {
namespace {

// Text and quoted values get HTMLEscape's entities; NUL never reaches the page; an unquoted
// attribute value also has the characters that would end or split it written as references.
TEST(HTMLTemplate, NulAndUnquotedAttributeValues) {
  Template t;
  ASSERT_TRUE(t.Parse("t",
                      "{{define \"t\"}}<p>{{.V}}</p><p title=\"{{.V}}\"></p>"
                      "<p title={{.V}}></p>{{end}}"));
  struct Case {
    std::string in, text, bare;
  } cases[] = {
      {"a b", "a b", "a&#32;b"},
      {"x=`y`", "x=`y`", "x&#61;&#96;y&#96;"},
      {"t\ab\nc", "t\ab\nc", "t\ab&#10;c"},
      {std::string("n\0l", 3), "n\xef\xbf\xbdl", "n\xef\xbf\xbdl"},
      {"<&\" '>", "&lt;&amp;&#34; &#39;&gt;", "&lt;&amp;&#34;&#32;&#39;&gt;"},
  };
  for (const auto& c : cases) {
    auto out = t.Execute("t", {{"V", c.in}});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out,
              "<p>" + c.text + "</p><p title=\"" + c.text + "\"></p><p title=" + c.bare + "></p>")
        << c.in;
  }
}

}  // namespace
}  // namespace vl::controlplane
