// The icon glyphs the page draws, taken at build time from the Material
// Symbols SVG set (outlined, weight 400; Apache-2.0) and carried inside the
// script bundle: the page looks the same without a network, and the policy
// needs no font or image source for them. Only the glyphs named here reach
// the bundle. The set is pinned to the last release that still holds every
// name below ("offline_bolt" and "system_update" left it later).
import celebration from "@material-symbols/svg-400/outlined/celebration.svg?raw";
import checkCircle from "@material-symbols/svg-400/outlined/check_circle.svg?raw";
import cloudDownload from "@material-symbols/svg-400/outlined/cloud_download.svg?raw";
import doneAll from "@material-symbols/svg-400/outlined/done_all.svg?raw";
import download from "@material-symbols/svg-400/outlined/download.svg?raw";
import downloadForOffline from "@material-symbols/svg-400/outlined/download_for_offline.svg?raw";
import error from "@material-symbols/svg-400/outlined/error.svg?raw";
import folderOpen from "@material-symbols/svg-400/outlined/folder_open.svg?raw";
import folderSpecial from "@material-symbols/svg-400/outlined/folder_special.svg?raw";
import healing from "@material-symbols/svg-400/outlined/healing.svg?raw";
import history from "@material-symbols/svg-400/outlined/history.svg?raw";
import installDesktop from "@material-symbols/svg-400/outlined/install_desktop.svg?raw";
import key from "@material-symbols/svg-400/outlined/key.svg?raw";
import offlineBolt from "@material-symbols/svg-400/outlined/offline_bolt.svg?raw";
import playArrow from "@material-symbols/svg-400/outlined/play_arrow.svg?raw";
import refresh from "@material-symbols/svg-400/outlined/refresh.svg?raw";
import save from "@material-symbols/svg-400/outlined/save.svg?raw";
import schedule from "@material-symbols/svg-400/outlined/schedule.svg?raw";
import security from "@material-symbols/svg-400/outlined/security.svg?raw";
import shoppingCart from "@material-symbols/svg-400/outlined/shopping_cart.svg?raw";
import speed from "@material-symbols/svg-400/outlined/speed.svg?raw";
import sportsEsports from "@material-symbols/svg-400/outlined/sports_esports.svg?raw";
import storage from "@material-symbols/svg-400/outlined/storage.svg?raw";
import sync from "@material-symbols/svg-400/outlined/sync.svg?raw";
import systemUpdate from "@material-symbols/svg-400/outlined/system_update.svg?raw";
import taskAlt from "@material-symbols/svg-400/outlined/task_alt.svg?raw";
import update from "@material-symbols/svg-400/outlined/update.svg?raw";
import verified from "@material-symbols/svg-400/outlined/verified.svg?raw";
import verifiedUser from "@material-symbols/svg-400/outlined/verified_user.svg?raw";
import warning from "@material-symbols/svg-400/outlined/warning.svg?raw";
import workspacePremium from "@material-symbols/svg-400/outlined/workspace_premium.svg?raw";

/** Every file of the set is one outline in a 960-unit square whose top edge is at -960. */
export const ICON_VIEW_BOX = "0 -960 960 960";

function outline(svg: string): string {
  return /<path d="([^"]+)"/.exec(svg)?.[1] ?? "";
}

/** Each glyph's outline, by its ligature name in the icon font the page was designed with. */
export const ICONS = {
  celebration: outline(celebration),
  check_circle: outline(checkCircle),
  cloud_download: outline(cloudDownload),
  done_all: outline(doneAll),
  download: outline(download),
  download_for_offline: outline(downloadForOffline),
  error: outline(error),
  folder_open: outline(folderOpen),
  folder_special: outline(folderSpecial),
  healing: outline(healing),
  history: outline(history),
  install_desktop: outline(installDesktop),
  key: outline(key),
  offline_bolt: outline(offlineBolt),
  play_arrow: outline(playArrow),
  refresh: outline(refresh),
  save: outline(save),
  schedule: outline(schedule),
  security: outline(security),
  shopping_cart: outline(shoppingCart),
  speed: outline(speed),
  sports_esports: outline(sportsEsports),
  storage: outline(storage),
  sync: outline(sync),
  system_update: outline(systemUpdate),
  task_alt: outline(taskAlt),
  update: outline(update),
  verified: outline(verified),
  verified_user: outline(verifiedUser),
  warning: outline(warning),
  workspace_premium: outline(workspacePremium),
};

export type IconName = keyof typeof ICONS;
