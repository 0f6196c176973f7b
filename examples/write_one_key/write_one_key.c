/* An application of the Tolvan library: writes one key into the machine-wide
 * preferences through the helper tool.
 *
 *   write_one_key TEMPLATE KEY VALUE
 *
 * TEMPLATE is the helper tool the application ships (the installed
 * tolvan-helper). The library finds a valid copy of it, root's and
 * set-user-ID, in the standard folders, or installs a fresh one into the
 * user's folder, which repairs itself on its first run after asking for an
 * administrator's password. It then reads the key back from the
 * machine-wide preferences, as any application reads them. Exit status 0
 * when the key was written, 1 when a step failed (its status is printed in
 * words), 2 for wrong arguments. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "platform/auth/authorization.h"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf.h"
#include "platform/files/files.h"
#include "platform/prefs/preferences.h"
#include "platform/url/url.h"
#include "sec/descriptor_array.h"
#include "sec/execute_request.h"
#include "sec/helper_tool_location.h"
#include "sec/product_preferences.h"
#include "sec/reserved_keys.h"
#include "sec/response_error.h"
#include "unix/sigpipe.h"

/* The names tolvan-prefs uses, so that both find the same copy. */
#define kToolSubfolder "Tolvan"
#define kToolName "tolvan-helper"

static int Failed(const char *step, OSStatus status) {
  fprintf(stderr, "write_one_key: %s failed: %s (%d)\n", step, TolvanStatusDescription(status),
          (int)status);
  return 1;
}

/* What the machine-wide preferences now hold under key, as every
 * application reads them: no privilege needed. */
static void PrintStoredValue(const char *key) {
  CFStringRef cf_key = CFStringCreateWithCString(NULL, key, kCFStringEncodingUTF8);
  CFPropertyListRef value =
      cf_key == NULL ? NULL
                     : CFPreferencesCopyValue(cf_key, kProductPreferencesID, kCFPreferencesAnyUser,
                                              kCFPreferencesCurrentHost);
  char text[1024] = "";
  if (value != NULL && CFGetTypeID(value) == CFStringGetTypeID() &&
      CFStringGetCString((CFStringRef)value, text, sizeof text, kCFStringEncodingUTF8)) {
    printf("%s = %s\n", key, text);
  } else {
    printf("%s written\n", key);
  }
  if (value != NULL) CFRelease(value);
  if (cf_key != NULL) CFRelease(cf_key);
}

static CFURLRef CreateURLFromPath(const char *path) {
  return CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)path,
                                                 (CFIndex)strlen(path), false);
}

static CFDictionaryRef CreateOnePairRequest(const char *key, const char *value) {
  CFStringRef cf_key = CFStringCreateWithCString(NULL, key, kCFStringEncodingUTF8);
  CFStringRef cf_value = CFStringCreateWithCString(NULL, value, kCFStringEncodingUTF8);
  CFDictionaryRef request = NULL;
  if (cf_key != NULL && cf_value != NULL) {
    const void *keys[] = {cf_key};
    const void *values[] = {cf_value};
    request = CFDictionaryCreate(NULL, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                 &kCFTypeDictionaryValueCallBacks);
  }
  if (cf_key != NULL) CFRelease(cf_key);
  if (cf_value != NULL) CFRelease(cf_value);
  return request;
}

/* The reply owns the descriptors it lists; this request carries none, but
 * they are closed all the same. */
static OSStatus CommandStatusOf(CFDictionaryRef reply) {
  const OSStatus status = TolvanSecGetErrorFromResponse(reply);
  TolvanSecCloseDescriptorArray((CFArrayRef)CFDictionaryGetValue(reply, kDescriptorArrayKey));
  return status;
}

static int WriteOneKey(AuthorizationRef authorization, CFURLRef template_tool,
                       CFDictionaryRef request) {
  CFURLRef tool = NULL;
  OSStatus status = TolvanSecCopyHelperToolURLAndCheck(
      template_tool, kApplicationSupportFolderType, CFSTR(kToolSubfolder), CFSTR(kToolName),
      &tool);
  if (status != noErr) return Failed("finding or installing the helper tool", status);

  /* A tool that ends early must give its exit status, not end this program. */
  CFDictionaryRef reply = NULL;
  status = TolvanUNIXIgnoreSIGPIPE();
  if (status == noErr) {
    status = TolvanSecExecuteRequestInHelperTool(tool, authorization, request, &reply);
  }
  CFRelease(tool);
  if (status != noErr) return Failed("running the request", status);
  status = CommandStatusOf(reply);
  CFRelease(reply);
  if (status != noErr) return Failed("writing the key", status);
  return 0;
}

int main(int argc, char *argv[]) {
  if (argc != 4) {
    fprintf(stderr, "usage: write_one_key TEMPLATE KEY VALUE\n");
    return 2;
  }
  CFURLRef template_tool = CreateURLFromPath(argv[1]);
  CFDictionaryRef request = CreateOnePairRequest(argv[2], argv[3]);
  if (template_tool == NULL || request == NULL) {
    fprintf(stderr, "write_one_key: arguments not usable (not UTF-8, or out of memory)\n");
    if (template_tool != NULL) CFRelease(template_tool);
    if (request != NULL) CFRelease(request);
    return 2;
  }
  AuthorizationRef authorization = NULL;
  OSStatus status = AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &authorization);
  int result = status == noErr ? WriteOneKey(authorization, template_tool, request)
                               : Failed("creating an authorization", status);
  if (authorization != NULL) AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  CFRelease(request);
  CFRelease(template_tool);
  if (result == 0) PrintStoredValue(argv[2]);
  return result;
}
