// fake_oidc_provider: runs the test OpenID Connect provider as a process of its own for tests
// written in other languages (the portal's browser tests). Prints the issuer URL on the first
// line of standard output, serves until SIGTERM or SIGINT, then prints how many token
// exchanges it answered and refused.
//
//   fake_oidc_provider --client-id portal --subject alice-sub --username alice
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/oidc_provider.h"

int main(int argc, char** argv) {
  velmo::testing::OIDCProvider::Login login{"portal", "test-subject", "", "k1"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--client-id") {
      login.clientID = argv[i + 1];
    } else if (flag == "--subject") {
      login.subject = argv[i + 1];
    } else if (flag == "--username") {
      login.username = argv[i + 1];
    } else {
      std::fprintf(stderr, "fake_oidc_provider: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it

  velmo::testing::OIDCProvider idp;
  idp.addKey(login.kid, velmo::testing::KeyType::kRSA);
  idp.enableLogin(login);
  std::printf("%s\n", idp.issuer().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("tokens_issued=%d exchanges_refused=%d\n", idp.tokensIssued(), idp.exchangesRefused());
  std::fflush(stdout);
  return 0;
}
