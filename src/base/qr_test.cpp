/*
 * Encodes two link texts and reads each picture back with a QR decoder, checking the text and the
 * pixel size.
 */
#include "base/qr.h"

#include <gtest/gtest.h>

#include "base/testing/qr_decode.h"

namespace vl {
namespace {

TEST(QRCode, DecodesToTheTextAt320Pixels) {
  for (std::string text : {
           std::string("otpauth://totp/Velmora:ada%40example.org?algorithm=SHA1&digits=6&"
                       "issuer=Velmora&period=30&secret=JBFHX9CSUMMI2IFV"),
           std::string("vlmobile://pair?code=ABCD-EFGH&server=https%3A%2F%2Fvelmora.example.com"),
       }) {
    auto d = QRDataURI(text);
    // ASSERT rather than EXPECT, because d is dereferenced next and must hold a value.
    ASSERT_TRUE(d) << d.error().message();
    auto qr = vl::testing::DecodeQRDataURI(*d);
    ASSERT_TRUE(qr) << "zbarimg (zbar-tools) found no code in the picture";
    EXPECT_EQ(qr->text, text);
    EXPECT_EQ(qr->width, 320);
    EXPECT_EQ(qr->height, 320);
  }
}

}  // namespace
}  // namespace vl
