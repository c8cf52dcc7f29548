// The page's core services, for the entry module and the feature folders. The plugins' calls are
// not re-exported here: they load on demand through ./plugins.
export { settings, type BuildSettings } from "./settings";
export {
  emit,
  emitTo,
  invoke,
  isDesktopShell,
  listen,
  unlisten,
  type InvokeArgs,
  type InvokeOptions,
  type ShellEvent,
  type UnlistenFn,
  type VonuIpc,
} from "./ipc";
export { createShellFetch, installShellFetch, requestUrlText, routesThroughShell } from "./shellFetch";
export { loadAutostart, loadHttp, loadNotification, loadOpener, loadOs } from "./plugins";
export {
  emitNativeEvent,
  initNativeEvents,
  subscribeNativeEvents,
  type NativeEvent,
  type NativeEventListener,
} from "./nativeEvents";
export { togglePopoutChat } from "./popout";
export {
  handleDeepLink,
  initDeepLinks,
  onDeepLink,
  routeDeepLink,
  type DeepLinkListener,
  type Navigate,
} from "./deepLinks";
export { cancelOAuthFlow, registerOAuthFlow, resolveOAuthCallback } from "./oauthFlows";
