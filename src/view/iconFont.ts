const ICON_FAMILY = "Material Symbols Outlined";

/**
 * Marks the document with the class "icon-font" once the icon font has
 * loaded. Icons are ligatures: without their font they would read as words,
 * so the style sheet hides them until then (and for good when offline).
 */
export function watchIconFont(doc: Document = document): void {
  const fonts = doc.fonts as FontFaceSet | undefined;
  if (!fonts) return;
  const update = () => {
    let loaded = false;
    fonts.forEach((face) => {
      if (face.family.replace(/["']/g, "") === ICON_FAMILY && face.status === "loaded") loaded = true;
    });
    doc.documentElement.classList.toggle("icon-font", loaded);
  };
  fonts.addEventListener("loadingdone", update);
  void fonts.ready.then(update);
  update();
}
