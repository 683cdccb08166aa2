// SigV4 against the published AWS examples: the Signature Version 4 test suite (credentials
// AKIDEXAMPLE, 2015-08-30T12:36:00Z, us-east-1, service "service"), the IAM ListUsers walk-through
// and the signing-key derivation example.
#include "dbclient/adapter/sigv4.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace vl::dbclient::adapter {
namespace {

// The session token is empty, so no token header is added unless a test sets one on a copy.
const SigV4Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// Where a request has no X-Amz-Date of its own, both the header and the scope's date are derived
// from this.
const Time kSuiteTime = FromUnix(1440938160);  // 2015-08-30T12:36:00Z
// The temporary-credentials token of the suite's post-sts cases.
const std::string kSuiteToken =
    "AQoDYXdzEPT//////////"
    "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeo"
    "IYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/"
    "kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5"
    "VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+"
    "scqKmlzm8FDrypNC9"
    "Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// A signature covers the whole canonical text, so one wrong byte in sorting, trimming or joining
// changes it. The cases each stress a step: parameters sent out of order, a header given three
// times, runs of spaces inside a value, a form body, and a session token.
TEST(SigV4, TestSuiteVectors) {
  struct Case {
    std::string name, method, query;
    std::vector<std::pair<std::string, std::string>> extra;
    // The token is last so that cases leaving it out get an empty one, and with it long-lived
    // credentials.
    std::string body, signed_headers, signature, token;
  } cases[] = {
      {"get-vanilla",
       "GET",
       "",
       {},
       "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "Param2=value2&Param1=value1",
       {},
       "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       "POST",
       "",
       {},
       "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-header-value-case",
       "POST",
       "",
       {{"My-Header1", "VALUE1"}},
       "",
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"get-header-key-duplicate",
       "GET",
       "",
       {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
       "",
       "host;my-header1;x-amz-date",
       "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"post-x-www-form-urlencoded",
       "POST",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"get-header-value-trim",
       "GET",
       "",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-sts-header-before",
       "POST",
       "",
       {},
       "",
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead",
       kSuiteToken},
  };
  for (const auto& c : cases) {
    // The path is left at its default "/", which all the cases share.
    SigV4Request req;
    req.method = c.method;
    req.query = c.query;
    // The date header is already there, so the signer has to keep it and not add a second one.
    req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    // The extra headers go behind Host and the date, out of alphabetical order, which leaves the
    // sorting to the signer.
    req.headers.insert(req.headers.end(), c.extra.begin(), c.extra.end());
    req.body = c.body;
    SigV4Credentials creds = kSuite;
    creds.SessionToken = c.token;
    std::string auth = SignSigV4(req, creds, "us-east-1", "service", kSuiteTime);
    // Comparing the whole header value checks the scope, the signed names and the signature at
    // once.
    EXPECT_EQ(auth,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

// Checks the intermediate texts that the vectors above cover only through their signature, so a
// mismatch shows at which stage it arises.
TEST(SigV4, CanonicalRequestAndStringToSignOfGetVanilla) {
  SigV4Request req;
  req.method = "GET";
  req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  std::string canonical = sigv4CanonicalRequest(req);
  // The empty query leaves the third line blank, and another blank line separates the headers from
  // their list of names. The last line is the SHA-256 of an empty body.
  EXPECT_EQ(canonical,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(
      sigv4StringToSign("20150830T123600Z", "20150830/us-east-1/service/aws4_request", canonical),
      "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
      "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// The IAM walk-through of the signing documentation.
TEST(SigV4, IAMListUsersExample) {
  SigV4Request req;
  req.method = "GET";
  req.query = "Action=ListUsers&Version=2010-05-08";
  // No date header is given here, so x-amz-date in the expected list proves that the signer added
  // it.
  req.headers = {{"Host", "iam.amazonaws.com"},
                 {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  std::string auth = SignSigV4(req, kSuite, "us-east-1", "iam", kSuiteTime);
  // Signing appended it last, so removing the last element restores the request as it was signed.
  // With it left in, the canonical text would gain a header and the hash below would differ.
  req.headers.pop_back();  // the Authorization header is not part of what it signs
  EXPECT_EQ(Sha256Hex(sigv4CanonicalRequest(req)),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, SigningKeyDerivationExample) {
  // The derived key is raw bytes, so it is turned into hex to compare it with the published value.
  EXPECT_EQ(HexEncode(sigv4SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                      "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// Here the signer must add both the date and the token header itself, starting from Host alone.
TEST(SigV4, TemporaryCredentialsSignTheirToken) {
  SigV4Request req;
  req.method = "POST";
  req.headers = {{"Host", "dynamodb.us-east-1.amazonaws.com"}};
  SigV4Credentials creds = kSuite;
  // Characters that would be escaped in a URL show that a header value is carried as it is.
  creds.SessionToken = "tok/en+1";
  std::string auth = SignSigV4(req, creds, "us-east-1", "dynamodb", kSuiteTime);
  // The comma at the end of the searched text matters: it proves that no further header name
  // follows the token.
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos)
      << auth;
  // The flags are set by a match anywhere in the list, so the test does not depend on where the
  // signer puts its headers.
  bool token = false, date = false;
  for (const auto& [k, v] : req.headers) {
    token |= k == "X-Amz-Security-Token" && v == "tok/en+1";
    date |= k == "X-Amz-Date" && v == "20150830T123600Z";
  }
  EXPECT_TRUE(token);
  EXPECT_TRUE(date);
}

}  // namespace
}  // namespace vl::dbclient::adapter
