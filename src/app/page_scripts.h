// Every script the shell sends into the page, exactly as the page expects it. Awaited ones are
// asynchronous function bodies whose parameters are named in the comment.
#pragma once

#include <string_view>

namespace velmira::PageScript {

// name, args, connection, binding
inline constexpr std::string_view kControlAgentExecute =
    "return await window.Tavik?.desktopAgent?.execute(name, args, connection, binding) ?? "
    "{ok:false,error:'CONNECTION_DISABLED'};";
// name, args, connection, binding
inline constexpr std::string_view kAntigravityExecute =
    "return await window.Tavik?.antigravity?.execute(name, args, connection, binding) ?? "
    "{ok:false,error:'CONNECTION_DISABLED'};";
inline constexpr std::string_view kCanRestartForAppUpdate =
    "return await window.Tavik?.canRestartForAppUpdate?.() ?? false;";
// Followed by "true" or "false" and ")".
inline constexpr std::string_view kHostLoadedPrefix = "window.Tavik?.antigravity?.hostLoaded(";
inline constexpr std::string_view kAppUpdateEvent =
    "window.dispatchEvent(new Event('velmira-app-update'))";
inline constexpr std::string_view kVolumeMountedEvent =
    "window.dispatchEvent(new Event('velmira-volume-mounted'))";
inline constexpr std::string_view kVolumeUnmountedEvent =
    "window.dispatchEvent(new Event('velmira-volume-unmounted'))";
// ids
inline constexpr std::string_view kInstructionRootsChanged =
    "return document.dispatchEvent(new CustomEvent('velmira-instruction-roots-changed', "
    "{detail: ids}));";
inline constexpr std::string_view kDisconnectCleanupFailed =
    "window.Tavik?.instructions?.resume(); window.Tavik?.desktopAgent?.disconnect(); await "
    "window.Tavik?.desktopAgent?.update({retry:true});";
inline constexpr std::string_view kShowAvatarEvent =
    "window.dispatchEvent(new Event('velmira-show-avatar'))";
// Followed by the inset's decimal text and kTopInsetSuffix.
inline constexpr std::string_view kTopInsetPrefix =
    "window.dispatchEvent(new CustomEvent('velmira-workspace-top-inset',{detail:";
inline constexpr std::string_view kTopInsetSuffix = "}))";
// quitting, discardUnsaved
inline constexpr std::string_view kInstructionsShutdown =
    "try { return await (window.Tavik?.instructions?.shutdown({quitting,discardUnsaved}) ?? "
    "{ok:true}); } catch (error) { return {ok:false,message:typeof "
    "TavikLanguage==='undefined'?error.message:TavikLanguage.text(error.message)}; }";
inline constexpr std::string_view kResumeAfterCancelledQuit =
    "window.Tavik?.instructions?.resume(); window.Tavik?.desktopAgent?.disconnect(); void "
    "window.Tavik?.desktopAgent?.update({retry:true}); window.Tavik?.antigravity?.resume(); "
    "window.dispatchEvent(new Event('velmira-volume-unmounted'));";

}  // namespace velmira::PageScript
