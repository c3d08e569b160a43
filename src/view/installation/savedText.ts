/** The texts of the saved installation's card, by the status of the saved record. */
export const SAVED_TEXT = {
  TRANSFERRING: {
    heading: "Tu descarga puede continuar.",
    paragraph: "Se reutilizarán los bytes verificados del staging seguro.",
    resume: "Reanudar descarga",
  },
  INSTALLED_LOCAL: {
    heading: "El contenido ya está instalado.",
    paragraph: "Sólo falta confirmar la evidencia con Kestrune; no se volverán a descargar archivos.",
    resume: "Reintentar confirmación",
  },
  CONFIRMED: {
    heading: "Instalación confirmada.",
    paragraph: "La entrega inicial quedó cerrada correctamente.",
    resume: undefined,
  },
} as const;

/** The texts of the card of an installed record whose rollback a restart cut short. */
export const UNFINISHED_ROLLBACK_TEXT = {
  heading: "La reversión quedó a medias.",
  paragraph: "Terminá la reversión para volver a la versión anterior; tus archivos se conservan.",
  action: "Terminar la reversión",
} as const;
