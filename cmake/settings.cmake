# Build-time settings of the desktop shell, all in one place.
#
# Every value below has a working development default; a release build overrides them on the
# command line (-DVONU_PRODUCT_DOMAIN=... and so on). Nothing here is read at run time: the values
# are compiled into the program through the generated header build_settings.hpp and handed to the
# page build as Vite environment variables.

set(VONU_PRODUCT_DOMAIN "vonu.ai" CACHE STRING "the product's own domain (hosts, identifier, scopes)")
set(VONU_API_HOST "api.dev.vonu.ai" CACHE STRING "the service API host (development environment)")
set(VONU_CHAT_HOST "chat.dev.vonu.ai" CACHE STRING "the chat service's WebSocket host")
set(VONU_DOWNLOAD_HOST "downloads.vonu.ai" CACHE STRING "host that serves the update manifest and packages")
set(VONU_CONSOLE_HOST_WILDCARD "*.console.dev.vonu.ai" CACHE STRING "agent-console hosts under the product's domain")

set(VONU_IDENTITY_NAME "clerk" CACHE STRING "the identity service's name as its host names spell it")
set(VONU_IDENTITY_INSTANCE_HOST "vonu-dev-inst-007.clerk.accounts.dev" CACHE STRING "the identity service's instance host")
set(VONU_IDENTITY_DEV_WILDCARD "*.clerk.accounts.dev" CACHE STRING "the identity service's development-instance hosts")
set(VONU_IDENTITY_MAIN_DOMAIN "clerk.com" CACHE STRING "the identity service's main domain")
set(VONU_IDENTITY_IMAGE_HOST "img.clerk.com" CACHE STRING "the identity service's image host")
set(VONU_IDENTITY_TELEMETRY_HOST "clerk-telemetry.com" CACHE STRING "the identity service's telemetry host")
set(VONU_IDENTITY_PUBLISHABLE_KEY "pk_test_dm9udS1kZXYtaW5zdC0wMDcuY2xlcmsuYWNjb3VudHMuZGV2JA"
    CACHE STRING "the identity service's publishable key (58 characters)")

set(VONU_PAYMENT_DOMAIN "stripe.com" CACHE STRING "the payment provider's domain")
set(VONU_PAYMENT_API_HOST "api.stripe.com" CACHE STRING "the payment provider's API host")
set(VONU_PAYMENT_SCRIPT_HOST "js.stripe.com" CACHE STRING "the payment provider's script host")
set(VONU_PAYMENT_HOOKS_HOST "hooks.stripe.com" CACHE STRING "the payment provider's hooks host")
set(VONU_BOT_CHALLENGE_HOST "challenges.cloudflare.com" CACHE STRING "the bot-challenge host shown in frames")

set(VONU_CRASH_DOMAIN "sentry.io" CACHE STRING "the crash-reporting service's domain")
set(VONU_CRASH_INGEST_WILDCARD "*.ingest.sentry.io" CACHE STRING "the crash-reporting ingest hosts")
set(VONU_CRASH_INGEST_US_WILDCARD "*.ingest.us.sentry.io" CACHE STRING "the crash-reporting ingest hosts, US region")
set(VONU_CRASH_DSN "https://0123456789abcdef0123456789abcdef@o4500000000000000.ingest.us.sentry.io/4500000000000000"
    CACHE STRING "the crash-reporting project's DSN")

set(VONU_ANALYTICS_INGEST_HOST "us.i.posthog.com" CACHE STRING "the analytics service's US ingest host")
set(VONU_ANALYTICS_ASSET_HOST "us-assets.i.posthog.com" CACHE STRING "the analytics service's US asset host")
set(VONU_ANALYTICS_KEY "" CACHE STRING "the analytics key (empty: analytics off)")

set(VONU_S3_REGION "us-east-1" CACHE STRING "the Amazon S3 region of the object-store wildcard")

set(VONU_UPDATE_PUBKEY "" CACHE STRING "base64 of the minisign public key that verifies update packages")
set(VONU_PACKAGE_TYPE "" CACHE STRING "package type recorded in the development build (empty: app); the .deb's program records deb")

# The identifier is the reverse-DNS form of the product's domain followed by ".desktop.dev".
string(REPLACE "." ";" _vonu_domain_labels "${VONU_PRODUCT_DOMAIN}")
list(REVERSE _vonu_domain_labels)
list(JOIN _vonu_domain_labels "." _vonu_reversed_domain)
set(VONU_IDENTIFIER "${_vonu_reversed_domain}.desktop.dev")
