// What hostreg says, in the words of Wine's reg.exe, in one table, so that each message is
// worded once and as reg.exe words it. The prefix ("hostreg: ") and the stream (errors on
// stderr) are hostreg's own. The few that reg.exe has no words for are marked.
#ifndef HOSTREG_MESSAGES_H
#define HOSTREG_MESSAGES_H

namespace hostreg
{
namespace says
{

const char kSucceeded[] = "The operation completed successfully";
const char kKeyNotFound[] = "Unable to find the specified registry key";
const char kValueNotFound[] = "Unable to find the specified registry value";
const char kCannotOpenOrCreateKey[] = "Unable to access or create the specified registry key";
const char kCannotReadKey[] = "Unable to read the specified registry key";
const char kCannotCopyKey[] = "Unable to copy the registry key";
const char kSameKey[] = "The source and destination keys cannot be the same";
const char kInvalidKey[] = "Invalid registry key";
const char kInvalidSystemKey[] = "Invalid system key";
const char kRemoteMachine[] = "Unable to access remote machine";
const char kInvalidParameters[] = "Invalid command line parameters";
const char kUnsupportedType[] = "Unsupported registry data type"; // then " [TYPE]"
const char kInvalidNumber[] = "The option [/d] must be followed by a valid numeric value";
const char kInvalidHex[] = "The option [/d] must be followed by a valid hexadecimal value";
const char kInvalidString[] = "The option [/d] must be followed by a valid string";
const char kUnrecognizedEscape[] = "Unrecognized escape sequence";
const char kFileNotFound[] = "was not found."; // after "The file 'FILE' "
const char kCannotOpenFile[] = "Unable to open the registry file";
const char kInvalidOption[] = "Invalid option"; // then " [OPTION]. Type ..."
// hostreg's own: reg.exe deletes a whole root, and its registry has more roots.
const char kRootKept[] = "Unable to delete a root key";
const char kOnlyTheseRoots[] =
    "The host registry has only HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_USERS";

} // namespace says
} // namespace hostreg

#endif
