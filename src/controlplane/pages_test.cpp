#include "controlplane/pages.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "base/hash.h"
#include "base/testing/temp_dir.h"
#include "controlplane/htmltemplate.h"

namespace vl::controlplane {
namespace {

TEST(HTMLTemplate, EscapesByPlace) {
  Template t;
  ASSERT_TRUE(t.Parse("t.html",
                      "{{define \"t\"}}<p title=\"{{.V}}\">{{.V}}</p><a href=\"{{.U}}\">x</a>"
                      "<script>const v = {{.V}};</script><b onclick='f({{.V}})'>{{if .On}}on"
                      "{{else}}off{{end}}</b>{{end}}"));
  auto out = t.Execute("t", {{"V", "<script>\"'&\u2028"}, {"U", "javascript:alert(1)"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "<p title=\"&lt;script&gt;&#34;&#39;&amp;\u2028\">&lt;script&gt;&#34;&#39;&amp;\u2028"
            "</p><a href=\"#ZgotmplZ\">x</a><script>const v = "
            "&#34;\\u003cscript\\u003e\\u0022\\u0027\\u0026\\u2028&#34;;</script>"
            "<b onclick='f(&#34;\\u003cscript\\u003e\\u0022\\u0027\\u0026\\u2028&#34;)'>off</b>");
}

TEST(HTMLTemplate, AddressesThatPass) {
  Template t;
  ASSERT_TRUE(t.Parse("t", "{{define \"t\"}}<img src=\"{{.U}}\">{{end}}"));
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://x.org/a?b=1&c=2", "<img src=\"https://x.org/a?b=1&amp;c=2\">"},
      {"/login", "<img src=\"/login\">"},
      {"data:image/png;base64,AAAA", "<img src=\"data:image/png;base64,AAAA\">"},
      {"data:text/html;base64,AAAA", "<img src=\"#ZgotmplZ\">"},
      {" JavaScript:x", "<img src=\"#ZgotmplZ\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(*t.Execute("t", {{"U", c.in}}), c.out) << c.in;
}

TEST(HTMLTemplate, ParseErrors) {
  for (const char* bad :
       {"{{define \"t\"}}<p {{.V}}>{{end}}",            // between attributes
        "{{define \"t\"}}<p style=\"{{.V}}\">{{end}}",  // style sheet
        "{{define \"t\"}}{{if .V}}x{{end}}",            // define not closed
        "{{define \"t\"}}{{.V | html}}{{end}}", "{{define \"t\"}}<!-- {{.V}} -->{{end}}"}) {
    Template t;
    EXPECT_FALSE(t.Parse("t", bad)) << bad;
  }
  Template t;
  ASSERT_TRUE(t.Parse("t", "{{define \"t\"}}{{template \"missing\" .}}{{end}}"));
  EXPECT_FALSE(t.Execute("t", {}));
}

TEST(AccountPages, VerifiedHasItsHeadersAndShowsMarkupAsText) {
  auto pages = Pages::New();
  ASSERT_TRUE(pages) << pages.error().message();
  http::Recorder w;
  (*pages)->Render(w, 200, "verified",
                   {{"Title", "Verified"},
                    {"Heading", "<script>alert(1)</script>"},
                    {"Message", "Your address is confirmed."},
                    {"ShowSignIn", "true"},
                    {"Issuer", "Velmora"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.sent_header.Get("Content-Security-Policy"),
            "default-src 'none'; connect-src 'self'; img-src 'self' data:; style-src "
            "'unsafe-inline'; script-src 'unsafe-inline'; form-action 'self'; frame-ancestors "
            "'none'; base-uri 'none'");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sent_header.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.sent_header.Get("Referrer-Policy"), "no-referrer");
  EXPECT_NE(w.body.find("<h1>&lt;script&gt;alert(1)&lt;/script&gt;</h1>"), std::string::npos);
  EXPECT_EQ(w.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(w.body.find("<title>Verified · Velmora</title>"), std::string::npos);
  EXPECT_NE(w.body.find("<a href=\"/login\">Sign in</a>"), std::string::npos);

  http::Recorder no_link;
  (*pages)->Render(no_link, 200, "verified", {{"ShowSignIn", "false"}});
  EXPECT_EQ(no_link.body.find("Sign in"), std::string::npos);

  http::Recorder unknown;
  (*pages)->Render(unknown, 200, "nosuch", {});
  EXPECT_EQ(unknown.code, 500);
  EXPECT_EQ(unknown.body, "unknown page\n");
  EXPECT_EQ(unknown.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(AccountPages, EveryPageRenders) {
  auto pages = *Pages::New();
  for (const char* p : {"signup", "login", "twofactor", "setup", "invite"}) {
    http::Recorder w;
    pages->Render(w, 200, p, {{"Workspace", "A&B"}, {"Token", "t\"</script>"}, {"QR", "data:x"}});
    EXPECT_EQ(w.code, 200) << p;
    EXPECT_NE(w.body.find("function guard("), std::string::npos) << p;
    EXPECT_EQ(w.body.find("</script>\""), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace vl::controlplane
