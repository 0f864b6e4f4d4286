// credentials.h: the logins of the cameras, from a file that only the server may read.
//
// One "NAME USER PASSWORD" per line: the login of the camera NAME of cameras.conf; the password
// is the rest of the line after the user name (it may hold spaces, not at its ends). Lines
// whose first non-blank character is '#' are comments. The file must pass the server's check
// of secret files: owned by root or the server's user, neither writable by group or others nor
// readable by others, and so must every directory on the way to it. No message of this file
// names a password.
#ifndef ZENT_PLUGINS_CAMERA_RTSP_CREDENTIALS_H_
#define ZENT_PLUGINS_CAMERA_RTSP_CREDENTIALS_H_

#include <map>
#include <string>
#include <vector>

namespace camera_rtsp {

struct Credential {
  std::string user;
  std::string password;
};

// Reads path into *logins (by camera name); false with the reason in *error.
bool LoadCredentials(const std::string& path, std::map<std::string, Credential>* logins,
                     std::string* error);

// url with the login put in as user information, both parts percent-encoded
// ("rtsp://user:pa%40ss@host/path"); url itself when it has no "scheme://".
std::string UrlWithLogin(const std::string& url, const Credential& login);

// The forms in which a login may appear in a message of a library, to blank them out.
std::vector<std::string> SecretForms(const Credential& login);

}  // namespace camera_rtsp

#endif  // ZENT_PLUGINS_CAMERA_RTSP_CREDENTIALS_H_
