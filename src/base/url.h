// URLs as they may be shown in log lines and error texts.
//
// A configured URL can carry secrets: credentials before the host ("https://user:password@host"),
// a token in the query ("?token=..."), or anything in the fragment. Every URL that reaches a log
// line or an error text goes through RedactURL first.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// The scheme, host, port and path of url; userinfo, query and fragment are left out:
// "https://u:p@hooks.example:8443/in?token=t#x" gives "https://hooks.example:8443/in". A text
// without a scheme is read as [userinfo@]host[:port][/path] ("u:p@host/p?q" gives "host/p"), so
// whatever the text, nothing after a '?' or '#' and nothing before the host's '@' is kept.
std::string RedactURL(std::string_view url);

// text with every copy of url replaced by RedactURL(url) and every remaining copy of the parts
// that RedactURL leaves out ("user:password@", "?query", "#fragment") removed; for texts that
// another library wrote about a request to url, which may repeat the URL or pieces of it.
std::string RedactURLIn(std::string_view text, std::string_view url);

}  // namespace velmo
