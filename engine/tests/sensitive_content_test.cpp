#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "olmex_core/base/errors.hpp"
#include "olmex_core/tools/sensitive_content.hpp"
#include "test_support.hpp"

namespace olmex::sensitive_content {
namespace {

// Token-shaped texts are assembled here rather than written out, so that no file of the
// repository looks like it holds a real credential.
std::string token(std::string_view prefix, std::size_t length, char fill = 'a') {
  return std::string(prefix) + std::string(length, fill);
}

// `length` characters, letters with one digit among them.
std::string with_digit(std::size_t length) { return std::string(length - 1, 'Q') + "7"; }

struct Case {
  std::string text;
  std::optional<std::string_view> kind;
};

TEST(SensitiveKind, Table) {
  const std::optional<std::string_view> none;
  const std::string card = "4111 1111 1111 1111";
  const std::vector<Case> cases = {
      {"", none},
      {"Rien de secret ici, juste une note sur le projet.", none},

      // Private-key blocks.
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg", API_KEY},
      {"clé :\n-----BEGIN RSA PRIVATE KEY-----", API_KEY},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", API_KEY},
      {"-----BEGIN ENCRYPTED EC2 PRIVATE KEY-----", API_KEY},
      {"-----BEGIN PUBLIC KEY-----", none},
      {"-----BEGIN rsa PRIVATE KEY-----", none},
      {"-----BEGIN RSA  PRIVATE KEY-----", none},
      // The order of the tests decides.
      {"-----BEGIN PRIVATE KEY-----\n" + card, API_KEY},

      // AI provider secret keys: 20 or more after the prefix, one digit at least.
      {"key sk-" + with_digit(20), API_KEY},
      {"(sk-proj-" + with_digit(30) + ")", API_KEY},
      {"sk-" + token("", 20, 'Q'), none},
      {"sk-" + with_digit(19), none},
      {"ask-" + with_digit(24), none},
      {"_sk-" + with_digit(24), none},
      {"-sk-" + with_digit(24), none},
      {"SK-" + with_digit(24), none},

      // Code-hosting classic tokens: five type letters, 30 or more alphanumerics.
      {token("ghp_", 30), API_KEY},
      {token("gho_", 36), API_KEY},
      {"x " + token("ghu_", 36), API_KEY},
      {token("ghs_", 36) + ".", API_KEY},
      {token("ghr_", 36), API_KEY},
      {token("ghp_", 29), none},
      {token("ghx_", 36), none},
      {token("aghp_", 36), none},
      {token("_ghp_", 36), none},

      // Fine-grained personal access tokens.
      {token("github_pat_", 20, '_'), API_KEY},
      {token("github_pat_", 19), none},
      {token("my_github_pat_", 30), none},

      // Cloud access-key identifiers: exactly 16 after the prefix.
      {token("AKIA", 16, 'Z'), API_KEY},
      {"id=" + token("AKIA", 16, '7') + ";", API_KEY},
      {token("AKIA", 15, 'Z'), none},
      {token("AKIA", 17, 'Z'), none},
      {token("XAKIA", 16, 'Z'), none},
      {token("akia", 16, 'Z'), none},

      // Chat workspace bot and user tokens.
      {token("xoxb-", 10, '1'), API_KEY},
      {token("xoxp-", 12, '-'), API_KEY},
      {token("xoxa-", 12), none},
      {token("xoxb-", 9), none},
      {token("axoxb-", 12), none},

      // Payment cards: groups of digits, every sequence of consecutive groups tried.
      {card, PAYMENT_CARD},
      {"4111-1111-1111-1111", PAYMENT_CARD},
      {"4111111111111111", PAYMENT_CARD},
      {"4111 1111-1111 1111", PAYMENT_CARD},
      {"Carte : 4111 1111 1111 1111.", PAYMENT_CARD},
      {"4111 1111 1111 1112", none},
      {"commande 123456 4111 1111 1111 1111 livrée", PAYMENT_CARD},
      {"commande 123 456 789 4111111111111111", PAYMENT_CARD},
      {"30569309025904", PAYMENT_CARD},       // 14 digits beginning with 3
      {"81234567890121", none},               // 14 digits beginning with 8
      {"SIRET 552 829 320 00076", none},      // 14 digits that pass, beginning with 5
      {"SIRET 732 829 320 00074", none},      // a company registration number
      {"4222222222222", PAYMENT_CARD},        // 13 digits beginning with 4
      {"5123456789010", none},                // 13 digits beginning with 5
      {"6212345678901234569", PAYMENT_CARD},  // 19 digits
      {"62123456789012345676", none},         // a group of 20 digits
      {"7111111111111114", none},             // passes the check, but no card begins with 7
      {"4111  1111  1111  1111", none},       // two spaces part the groups
      {"4111111111111111x", none},
      {"x4111111111111111", none},
      {"é4111111111111111", none},
      {"4111111111111111é", none},
      {"\u0663" "4111111111111111", none},   // a digit of another script
      {"4111111111111111_", none},
      {"4111111111111111-", none},
      {"v1.4111111111111111", none},
      {"4111111111111111.5", none},
      {"4111111111111111.", PAYMENT_CARD},
      {"n°4111111111111111", PAYMENT_CARD},
      {"\xff " + card, PAYMENT_CARD},  // invalid UTF-8 elsewhere does not hide it
      {"550e8400-e29b-41d4-a716-446655440000", none},
      {"commit 3f786850e387550fdab836ed7e6dc881de23001b", none},
      {"le 2026-04-03 à 10:20:30", none},
      {"2026-04-03T07:05:09.250000+00:00", none},
      {"appeler le 06 12 34 56 78", none},
      {"pi vaut 3.14159265358979", none},
      {"horodatage 1712345678901", none},
      {"commande 123456", none},
      // The card test comes before the password test.
      {"password: x\n" + card, PAYMENT_CARD},

      // Password lines.
      {"mot de passe : hunter2", PASSWORD},
      {"MOT DE PASSE : hunter2", PASSWORD},
      {"Mot De Passe:hunter2", PASSWORD},
      {"password=hunter2", PASSWORD},
      {"Passwd = hunter2   ", PASSWORD},
      {"mdp: s3cr3t!", PASSWORD},
      {"- password: hunter2", PASSWORD},
      {"  \u2022 mdp = hunter2", PASSWORD},
      {"* passwd:hunter2", PASSWORD},
      {"serveur de test password: hunter2", PASSWORD},
      {"accès (prod) — mot de passe : hunter2", PASSWORD},
      {"Le compte:\npassword: hunter2\r\nfin", PASSWORD},
      {"password:\thunter2\r", PASSWORD},
      {std::string(29, 'x') + " password: hunter2", PASSWORD},  // 30 before the label
      {std::string(30, 'x') + " password: hunter2", none},      // 31 before it
      {std::string(40, ' ') + "password: hunter2", PASSWORD},   // leading blanks do not count
      {"mot de passe : deux mots", none},
      {"password:", none},
      {"password: ", none},
      {"monpassword: hunter2", none},
      {"xmdp: hunter2", none},
      {"passwords: hunter2", none},
      {"password x: hunter2", none},
      {"mot  de passe : hunter2", none},
      {"note: password: hunter2", none},
      {"a=b password: hunter2", none},
      {"my password is hunter2", none},
      {"password\n: hunter2", none},

      // Invalid UTF-8 is judged as the text it will be shown as, with U+FFFD in its place.
      {"\xff" "password: hunter2", PASSWORD},
      {"passwd: \xff\xfe", PASSWORD},
      {"note \xc3 mot de passe : hunter2", PASSWORD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sensitive_kind(c.text), c.kind) << "[" << c.text << "]";
  }
}

// Long texts stay cheap and are judged like short ones, not given up on.
TEST(SensitiveKind, LongTexts) {
  std::string groups;
  for (int i = 0; i < 4000; ++i) groups += "1234 ";
  EXPECT_EQ(sensitive_kind(groups), std::nullopt);
  EXPECT_EQ(sensitive_kind(groups + "4111 1111 1111 1111"), PAYMENT_CARD);

  std::string hyphens;
  for (int i = 0; i < 4000; ++i) hyphens += "1234-";
  EXPECT_EQ(sensitive_kind(hyphens + "1234x"), std::nullopt);

  const std::string blanks(100000, ' ');
  EXPECT_EQ(sensitive_kind(blanks + "password " + blanks), std::nullopt);
  EXPECT_EQ(sensitive_kind(blanks + "\npassword: hunter2"), PASSWORD);

  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "mot de passe oublié : voir la procédure\n";
  EXPECT_EQ(sensitive_kind(lines), std::nullopt);

  EXPECT_EQ(sensitive_kind("sk-" + std::string(100000, 'a')), std::nullopt);
  EXPECT_EQ(sensitive_kind(std::string(20000, '-') + "BEGIN"), std::nullopt);
}

// Far beyond any text the callers accept: the matcher gives up, and a doubt refuses.
TEST(SensitiveKind, RefusesWhatTheMatcherGivesUpOn) {
  std::string hyphens;
  for (int i = 0; i < 1'200'000; ++i) hyphens += "1234-";
  EXPECT_EQ(sensitive_kind(hyphens + "1234x"), PAYMENT_CARD);
}

TEST(SensitiveKind, NeverLogsTheValue) {
  testing::LogCapture log;
  EXPECT_EQ(sensitive_kind("mot de passe : hunter2"), PASSWORD);
  EXPECT_EQ(sensitive_kind("4111 1111 1111 1111"), PAYMENT_CARD);
  EXPECT_TRUE(log.messages().empty());
}

TEST(RefusalMessage, NamesTheKindInBothLanguages) {
  struct Labels {
    std::string_view kind;
    const char* english;
    const char* french;
  };
  const std::vector<Labels> kinds = {
      {PAYMENT_CARD, "a payment card number", "un numéro de carte bancaire"},
      {API_KEY, "an API key or private key", "une clé d'API ou une clé privée"},
      {PASSWORD, "a password", "un mot de passe"},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(refusal_message(k.kind),
              std::string("Not saved: this content appears to contain ") + k.english +
                  ". Olmex does not store payment card numbers, API keys or passwords; remove it "
                  "and try again. Non enregistré : ce contenu semble contenir " +
                  k.french +
                  ". Olmex ne stocke ni numéros de carte, ni clés d'API, ni mots de passe ; "
                  "retirez-le puis réessayez.");
  }
  EXPECT_THROW(refusal_message("secret"), LookupError);
}

}  // namespace
}  // namespace olmex::sensitive_content
