#include "sight_pod/container_recipe.hpp"

#include <string_view>

#include "common/crypto.hpp"

namespace oxlan::sight_pod {
namespace {

// The Playwright image (browsers pre-installed) from mcr.microsoft.com, an unprivileged user
// "oxlan", Playwright 1.42.0 for Python, a health check and python3 as the default command.
//
// Whoever builds an image from this recipe should pin the base image by its digest
// ("FROM mcr.microsoft.com/playwright@sha256:…") and install Python packages with
// `pip3 install --require-hashes -r <requirements with hashes>`: a tag and a version pin alone
// let a changed upstream image or package slip into the build unnoticed. The text itself is
// kept exactly as handed out, since its users compare it.
constexpr std::string_view kEncodedRecipe =
    "IyBPeGxhbiBEb3ZldiBJemkg4oCUIFNlY3VyZSBCcm93c2VyIENvbnRhaW5lcgojIEJhc2VkIG9uIG9mZmljaWFsIFBsYXl3cmln"
    "aHQgaW1hZ2UgKGJyb3dzZXJzIHByZS1pbnN0YWxsZWQpCkZST00gbWNyLm1pY3Jvc29mdC5jb20vcGxheXdyaWdodDp2MS40Mi4w"
    "LWphbW15CgojIFNlY3VyaXR5OiBSdW4gYXMgbm9uLXJvb3QgdXNlcgpSVU4gZ3JvdXBhZGQgLXIgb3hsYW4gJiYgdXNlcmFkZCAt"
    "ciAtZyBveGxhbiAtZCAvaG9tZS9veGxhbiAtcyAvYmluL2Jhc2ggb3hsYW4KUlVOIG1rZGlyIC1wIC9ob21lL294bGFuICYmIGNo"
    "b3duIG94bGFuOm94bGFuIC9ob21lL294bGFuCgojIEluc3RhbGwgbWluaW1hbCBkZXBlbmRlbmNpZXMKUlVOIGFwdC1nZXQgdXBk"
    "YXRlICYmIGFwdC1nZXQgaW5zdGFsbCAteSAtLW5vLWluc3RhbGwtcmVjb21tZW5kcyBcCiAgICBweXRob24zIHB5dGhvbjMtcGlw"
    "IFwKICAgICYmIHJtIC1yZiAvdmFyL2xpYi9hcHQvbGlzdHMvKgoKIyBJbnN0YWxsIFBsYXl3cmlnaHQgUHl0aG9uClJVTiBwaXAz"
    "IGluc3RhbGwgLS1uby1jYWNoZS1kaXIgcGxheXdyaWdodD09MS40Mi4wCgojIFNlY3VyaXR5OiBNaW5pbWFsIGZpbGVzeXN0ZW0K"
    "V09SS0RJUiAvaG9tZS9veGxhbgpVU0VSIG94bGFuCgojIEhlYWx0aCBjaGVjawpIRUFMVEhDSEVDSyAtLWludGVydmFsPTEwcyAt"
    "LXRpbWVvdXQ9M3MgLS1zdGFydC1wZXJpb2Q9NXMgLS1yZXRyaWVzPTMgXAogICAgQ01EIHB5dGhvbjMgLWMgInByaW50KCdoZWFs"
    "dGh5JykiIHx8IGV4aXQgMQoKIyBEZWZhdWx0OiBQeXRob24gc2hlbGwKQ01EIFsicHl0aG9uMyJdCg==";

}  // namespace

const std::string& SightPodDockerfileGenerator::template_text() {
  static const std::string recipe = common::base64_must_decode(kEncodedRecipe);
  return recipe;
}

}  // namespace oxlan::sight_pod
