import { SYSTEM_NAME } from "../platform";

export const GENERIC_MESSAGE =
  "No pudimos completar la operación. Cerrá la aplicación, volvé a abrirla e intentá nuevamente.";

/** The message shown for each error code, in the order of the catalogue. */
export const ERROR_MESSAGES: ReadonlyMap<string, string> = new Map([
  ["DOWNLOADER_PROGRESS_UNAVAILABLE", "No pudimos mostrar el progreso. Volvé a intentar la descarga."],
  [
    "DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE",
    `${SYSTEM_NAME} no pudo abrir el selector de carpetas. Cerrá el Downloader y volvé a intentarlo.`,
  ],
  ["DOWNLOAD_API_UNAVAILABLE", "No pudimos conectar con Kestrune. Revisá tu conexión a internet e intentá nuevamente."],
  ["DOWNLOAD_API_RESPONSE_INVALID", "Recibimos una respuesta inválida del servicio. Intentá nuevamente más tarde."],
  ["DOWNLOADER_AUTH_REQUIRED", "La sesión segura venció o requiere validación. Reiniciá la aplicación."],
  ["DOWNLOAD_RELEASE_UNAVAILABLE", "La entrega del release asignado no está disponible actualmente en el servidor."],
  [
    "DOWNLOADER_RUNTIME_UNAVAILABLE",
    "El servicio interno de la aplicación no respondió a tiempo. Cerrala y volvé a abrirla.",
  ],
  ["DOWNLOADER_UNAVAILABLE", "No se pudo completar la operación en el sistema. Intentá nuevamente."],
  [
    "DOWNLOADER_RUNTIME_RESPONSE_INVALID",
    "La aplicación recibió un estado local inválido. Cerrala y volvé a abrirla.",
  ],
  [
    "DOWNLOADER_STATE_UNAVAILABLE",
    `No pudimos abrir el estado local del Downloader. Verificá los permisos de tu usuario de ${SYSTEM_NAME}.`,
  ],
  ["DOWNLOAD_ENTITLEMENT_UNAVAILABLE", "Tu cuenta de Kestrune todavía no tiene una entrega disponible para el release actual."],
  [
    "DOWNLOAD_UPDATES_DEFERRED_TO_PHASE_15",
    "La descarga inicial ya fue completada. Las actualizaciones se habilitarán desde el flujo correspondiente.",
  ],
  ["DOWNLOAD_RENEWAL_LIMIT_REACHED", "Se agotó el límite seguro de renovación. Revisá tu conexión y reintentá manualmente."],
  ["DOWNLOAD_GRANT_RENEWAL_LIMIT", "Se agotó el límite seguro de renovación de enlaces. Revisá tu conexión y reintentá."],
  [
    "DOWNLOAD_OBJECT_NOT_FOUND",
    "Un archivo del paquete no fue encontrado en el servidor de almacenamiento. Contactá a soporte.",
  ],
  ["DOWNLOAD_OBJECT_FORBIDDEN", "El servidor de almacenamiento rechazó la descarga de un archivo. Reintentá la descarga."],
  [
    "DOWNLOAD_LOCAL_IO_FAILED",
    "Hubo un error de lectura o escritura en tu disco local. Revisá permisos y espacio disponible.",
  ],
  [
    "DOWNLOAD_TRANSFER_INTERRUPTED",
    "La transferencia fue interrumpida inesperadamente. Podés reanudarla sin perder progreso.",
  ],
  [
    "DOWNLOAD_CONTROL_PLANE_REJECTED",
    "El servidor de control rechazó la solicitud de descarga. Reintentá en unos momentos.",
  ],
  ["DOWNLOAD_HASH_MISMATCH", "El contenido recibido no superó la verificación de integridad. No fue instalado."],
  [
    "DOWNLOAD_RANGE_REJECTED",
    "El almacenamiento no respetó la reanudación solicitada. La operación se detuvo para evitar corrupción.",
  ],
  ["DOWNLOADER_R2_HOSTS_REQUIRED", "Falta configurar el host privado de descarga para este entorno."],
  ["DOWNLOADER_MANIFEST_PUBLIC_KEY_REQUIRED", "Falta configurar la clave pública que verifica los manifiestos de Kestrune."],
  [
    "DOWNLOADER_MANIFEST_PUBLIC_KEY_INVALID",
    "La clave pública del manifiesto no es un PEM SPKI Ed25519 válido. Revisá comillas y saltos de línea al exportarla.",
  ],
  ["INSTALLATION_ROOT_INVALID", "Elegí una carpeta absoluta válida para instalar Kestrune."],
  ["INSTALLATION_DESTINATION_NOT_EMPTY", "La carpeta elegida contiene archivos ajenos. Elegí una carpeta nueva o vacía."],
  [
    "INSTALLATION_REPARSE_POINT_REJECTED",
    "La carpeta atraviesa un enlace o punto de redirección que no puede instalarse de forma segura.",
  ],
  ["INSTALLATION_FILESYSTEM_UNSUPPORTED", "El disco debe usar NTFS o exFAT para instalar este contenido."],
  ["INSTALLATION_DISK_SPACE_INSUFFICIENT", "No hay espacio suficiente para el contenido final y su pequeño margen operativo."],
  [
    "INSTALLATION_FILESYSTEM_UNAVAILABLE",
    `${SYSTEM_NAME} no pudo inspeccionar el disco elegido. Revisá que esté conectado y accesible.`,
  ],
  [
    "INSTALLATION_REBIND_NOT_ALLOWED",
    "Sólo se puede vincular una instalación local que ya haya sido descargada y verificada.",
  ],
  [
    "INSTALLATION_JOURNAL_MISMATCH",
    "La carpeta de reanudación no pertenece a esta descarga. Elegí un destino limpio para proteger tus archivos.",
  ],
  [
    "INSTALLATION_IDENTITY_INVALID",
    "La identidad firmada de esta instalación no es válida. Volvé a preparar la descarga.",
  ],
  [
    "INSTALLATION_PAYLOAD_INCOMPLETE",
    "El contenido local no forma una versión completa, así que todavía no puede instalarse ni confirmarse. Terminá la operación pendiente: lo ya verificado se conserva.",
  ],
  [
    "UPDATE_REMOTE_CONFIRMATION_FAILED",
    "La actualización quedó aplicada localmente, pero Kestrune todavía no confirmó la evidencia. Podés reintentar sin descargar otra vez.",
  ],
  [
    "UPDATE_BASE_CONTENT_INVALID",
    "La versión instalada no coincide con su manifiesto firmado. La actualización se detuvo para evitar corrupción.",
  ],
  [
    "UPDATE_SESSION_MISMATCH",
    "La actualización preparada no pertenece a la sesión vigente. Volvé a buscar actualizaciones.",
  ],
  [
    "UPDATE_ROLLBACK_NOT_ALLOWED",
    "La versión anterior ya no puede restaurarse desde esta sesión. Reintentá completar la actualización o contactá a soporte.",
  ],
  [
    "UPGRADE_REMOTE_CONFIRMATION_FAILED",
    "La nueva edición quedó instalada localmente, pero Kestrune todavía no confirmó la evidencia. Podés reintentar sin descargar otra vez.",
  ],
  ["UPGRADE_SESSION_MISMATCH", "La mejora preparada no pertenece a la sesión vigente. Volvé a verificar el pago."],
  [
    "UPGRADE_ROLLBACK_NOT_ALLOWED",
    "La edición anterior ya no puede restaurarse desde esta sesión. Reintentá la confirmación o contactá a soporte.",
  ],
]);

/** The banner text for a code: its message and the code, or the generic sentence alone. */
export function errorMessage(code: string): string {
  // A Map, not an object literal: codes such as "constructor" must miss.
  const message = ERROR_MESSAGES.get(code);
  return message === undefined ? GENERIC_MESSAGE : `${message} (${code})`;
}

const STEP_TEXT: ReadonlyMap<string, string> = new Map([
  ["starting", "Preparando la entrega local."],
  ["resolve", "Confirmando la entrega firmada con Kestrune."],
  ["plan", "Preparando la carpeta de staging en el disco elegido."],
  ["initialize", "Creando el journal local de la instalación."],
  ["persist", "Registrando el destino en el estado local."],
  ["authorize", "Solicitando URLs firmadas para esta entrega."],
  ["download", "Descargando objetos desde la red privada."],
  ["verify", "Verificando SHA-256 de lo ya escrito en disco."],
  ["finalize", "Moviendo el contenido verificado a la carpeta de instalación."],
]);

const STAGE_TEXT: ReadonlyMap<string, string> = new Map([
  ["preparing", "Solicitando URLs firmadas para esta entrega."],
  ["downloading", "Descargando objetos desde la red privada."],
  ["verifying", "Verificando SHA-256 de lo ya escrito en disco."],
  ["finalizing", "Moviendo el contenido verificado a la carpeta de instalación."],
]);

/** The heading of the live transfer card: by step when it is known, else by stage. */
export function transferStageText(stage: string, step?: string): string {
  return (step !== undefined ? STEP_TEXT.get(step) : undefined) ?? STAGE_TEXT.get(stage) ?? "";
}
