// Hiding of credentials in log text. Each credential found is overwritten in
// place by "<Redacted>", cut or padded with spaces to the credential's length,
// so a line keeps its length and the text around the credential its place.
// A linear scan with no recursion and no allocation: any length is safe on
// any stack. Thread-safe (no state).
#ifndef ORVO_CLIENT_BASE_REDACTION_H_
#define ORVO_CLIENT_BASE_REDACTION_H_

#include <cstddef>

namespace orvo {

// Redacts `text[0, length)`:
//  - the value after "access_token=", "refresh_token=", "client_secret=",
//    "client_id=" or "[Aa]uthorization:" + blanks + "[Bb]earer": optional
//    blanks, then the value up to '&', a blank or the end;
//  - the push client's secrets: the value after "token=" (as above), after
//    "[Aa]uthorization:" + blanks + "OAuth", "checkin" or "TamLogin" (any
//    case; up to a blank, so "<id>:<secret>" is hidden), and after a
//    "security_token" key followed by ':' or '=' (quoted or bare value).
void RedactCredentials(char* text, size_t length);

namespace internal {

// The first rule alone. It finds exactly the matches of the ECMAScript search
// pattern
//   (?:access_token=|refresh_token=|client_secret=|client_id=|
//      [Aa]uthorization:\s*[Bb]earer)\s*(.*?)(?:[&\s]|$)
// repeated from the end of each capture, and overwrites each capture.
void RedactParameterCredentials(char* text, size_t length);

// The second rule alone.
void RedactPushCredentials(char* text, size_t length);

}  // namespace internal
}  // namespace orvo

#endif  // ORVO_CLIENT_BASE_REDACTION_H_
