#include "config/branding.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::config {
namespace {

using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view kIdentity =
    "branding product_id must remain parlino so platform builds share a stable application identity";

class BrandingLoad : public ::testing::Test {
 protected:
  BrandingLoad() { env_.unset("PARLINO_BRANDING").unset("PARLINO_BRANDING_CONFIG"); }
  std::string file(std::string_view name, std::string_view text) { return tmp_.write(name, text).string(); }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(BrandingLoad, ShippedFileLoads) {
  ASSERT_TRUE(initialize_resource_root(PARLINO_TEST_SOURCE_DIR));
  auto brand = BrandConfig::load();
  ASSERT_TRUE(brand) << brand.error().report();
  EXPECT_EQ(brand->display_name, "Parlino");
  EXPECT_EQ(brand->product_id, "parlino");
  EXPECT_FALSE(brand->company_name.empty());
  EXPECT_FALSE(brand->website.empty());
  EXPECT_FALSE(brand->support_email.empty());
  for (const std::string* url : {&brand->terms_url, &brand->privacy_url, &brand->help_url, &brand->release_notes_url})
    EXPECT_TRUE(url->starts_with("https://")) << *url;
}

TEST_F(BrandingLoad, VariablesChooseTheFileInOrder) {
  const auto first = file("first.toml",
                          "display_name = \"First\"\ncompany_name = \"\"\nproduct_id = \"parlino\"\nwebsite = \"\"\n"
                          "support_email = \"\"\nextra = 1\n");
  const auto second = file("second.toml",
                           "display_name = \"Second\"\ncompany_name = \"c\"\nproduct_id = \"parlino\"\n"
                           "website = \"w\"\nsupport_email = \"s\"\n");
  env_.set("PARLINO_BRANDING_CONFIG", second);
  EXPECT_EQ(BrandConfig::load().value().display_name, "Second");
  env_.set("PARLINO_BRANDING", first);
  auto brand = BrandConfig::load();
  ASSERT_TRUE(brand) << brand.error().report();
  EXPECT_EQ(brand->display_name, "First");
  EXPECT_EQ(brand->company_name, "");
  EXPECT_EQ(brand->terms_url, "") << "a link left out stays empty";

  env_.set("PARLINO_BRANDING", "");
  auto empty = BrandConfig::load();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "failed to read configuration from ");
  EXPECT_NE(empty.error().report().find("PARLINO_BRANDING is set but empty"), std::string::npos);
  env_.set("PARLINO_BRANDING", "/dev/urandom");
  EXPECT_NE(BrandConfig::load().error().report().find("PARLINO_BRANDING names a file that is not a regular file"),
            std::string::npos);
  env_.set("PARLINO_BRANDING", "");

  env_.set("PARLINO_BRANDING", (tmp_ / "missing.toml").string());
  EXPECT_EQ(BrandConfig::load().error().message(), "failed to read configuration from " + (tmp_ / "missing.toml").string());
}

TEST_F(BrandingLoad, ProductIdentityAndSchema) {
  const auto brand_text = [](std::string product_id) {
    return "display_name = \"P\"\ncompany_name = \"C\"\nproduct_id = \"" + product_id +
           "\"\nwebsite = \"W\"\nsupport_email = \"S\"\n";
  };
  for (const std::string id : {"Parlino", " parlino", "parlino ", ""}) {
    env_.set("PARLINO_BRANDING", file("b.toml", brand_text(id)));
    auto brand = BrandConfig::load();
    ASSERT_FALSE(brand) << id;
    EXPECT_EQ(brand.error().message(), kIdentity);
  }

  const std::string parse_failure = "failed to parse configuration from " + (tmp_ / "b.toml").string();
  env_.set("PARLINO_BRANDING", file("b.toml", "display_name = \"P\"\ncompany_name = \"C\"\nproduct_id = \"parlino\"\n"
                                              "support_email = \"S\"\n"));
  auto no_website = BrandConfig::load();
  ASSERT_FALSE(no_website);
  EXPECT_EQ(no_website.error().message(), parse_failure);
  EXPECT_EQ(no_website.error().links()[1].text(), "missing key `website` at the top level");

  env_.set("PARLINO_BRANDING", file("b.toml", brand_text("parlino") + "help_url = \"https://h.example\"\nterms_url = 2\n"));
  auto wrong_link = BrandConfig::load();
  ASSERT_FALSE(wrong_link);
  EXPECT_EQ(wrong_link.error().message(), parse_failure);
  env_.set("PARLINO_BRANDING", file("b.toml", brand_text("parlino") + "help_url = \"https://h.example\"\n"));
  EXPECT_EQ(BrandConfig::load().value().help_url, "https://h.example");

  env_.set("PARLINO_BRANDING", file("b.toml", "display_name = 1\n"));
  auto wrong_type = BrandConfig::load();
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().message(), parse_failure);
}

}  // namespace
}  // namespace parlino::config
