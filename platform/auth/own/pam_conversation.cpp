/*
 * Checks a password with PAM by starting a handle for the fixed service with the given config
 * folder, naming the user as the requester, authenticating, then checking the account, and mapping
 * the result to a PamVerdict. PAM calls Converse with a ConversationState that points at the
 * password and records whether it was handed over, so one check answers at most one hidden prompt.
 * The handle is always ended once it has started.
 */
#include "platform/auth/own/pam_conversation.hpp"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "platform/auth/own/pam_library.hpp"

namespace tolvan::auth {
namespace {

constexpr char kServiceName[] = "tolvan";
// A conversation call with a count outside 1..32, or with no messages, is refused before any reply
// array is allocated.
constexpr int kLargestMessageCount = 32;

struct ConversationState {
  const SecretBuffer *password;
  // Kept across every conversation call of one handle, so a second hidden prompt is refused even
  // when it comes in a later call.
  bool handedOver;
};

// Wipes each reply that was filled before freeing it; the calloc'd array leaves unfilled replies
// null, so they are skipped.
void FreeReplies(struct pam_response *replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp != nullptr) {
      ::explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
}

// PAM frees what it is given, so the password is copied into malloc'd memory;
// PAM wipes its copy of the token when the handle ends.
char *CopyPassword(const SecretBuffer &password) {
  auto *copy = static_cast<char *>(std::malloc(password.length() + 1));
  if (copy != nullptr) std::memcpy(copy, password.c_str(), password.length() + 1);
  return copy;
}

// Answers the one hidden prompt with the password and ignores information
// and error messages. Anything else - a visible prompt, a second hidden one
// (a one-time code, a new password) - this request cannot answer.
int Converse(int count, const struct pam_message **messages, struct pam_response **responses,
             void *data) {
  if (count <= 0 || count > kLargestMessageCount || messages == nullptr) return PAM_CONV_ERR;
  auto *state = static_cast<ConversationState *>(data);
  auto *replies = static_cast<struct pam_response *>(
      std::calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    // A null message gets style -1, so it fails like any other prompt that cannot be answered.
    int style = messages[i] != nullptr ? messages[i]->msg_style : -1;
    if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) continue;
    if (style != PAM_PROMPT_ECHO_OFF || state->handedOver) {
      FreeReplies(replies, count);
      return PAM_CONV_ERR;
    }
    replies[i].resp = CopyPassword(*state->password);
    if (replies[i].resp == nullptr) {
      FreeReplies(replies, count);
      return PAM_BUF_ERR;
    }
    state->handedOver = true;
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// A PAM_CONV_ERR result, such as one following a prompt Converse refused, counts as a wrong
// password; any code not listed counts as PAM being broken.
PamVerdict VerdictOfAuthentication(int result) {
  switch (result) {
    case PAM_AUTH_ERR:
    case PAM_CRED_INSUFFICIENT:
    case PAM_USER_UNKNOWN:
    case PAM_CONV_ERR:
      return PamVerdict::kWrongPassword;
    case PAM_MAXTRIES:
      return PamVerdict::kAccountRefused;
    default:
      return PamVerdict::kBroken;
  }
}

}  // namespace

PamVerdict CheckPasswordWithPam(const char *configFolder, const char *user,
                                const SecretBuffer &password) noexcept {
  const PamLibrary *pam = LoadPamLibrary();
  if (pam == nullptr) return PamVerdict::kBroken;
  ConversationState state{&password, false};
  const struct pam_conv conversation { Converse, &state };
  pam_handle_t *handle = nullptr;
  int result = pam->start_confdir(kServiceName, user, &conversation, configFolder, &handle);
  if (result != PAM_SUCCESS) return PamVerdict::kBroken;
  PamVerdict verdict = PamVerdict::kBroken;
  // A failure here skips authentication and leaves the verdict kBroken.
  result = pam->set_item(handle, PAM_RUSER, user);
  if (result == PAM_SUCCESS) {
    result = pam->authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS) {
      result = pam->acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
      // The account check runs only after authentication succeeds, so any failure here means the
      // password was right.
      verdict = result == PAM_SUCCESS ? PamVerdict::kGranted : PamVerdict::kAccountRefused;
    } else {
      verdict = VerdictOfAuthentication(result);
    }
  }
  // The last result is passed to pam_end, whichever step it came from.
  pam->end(handle, result);
  return verdict;
}

}  // namespace tolvan::auth
