import type { ViewPhase } from "../controller/state";

/** The title and text of the status card of each busy phase. */
export const BUSY_CARDS: Partial<Record<ViewPhase, { title: string; description?: string }>> = {
  BOOTSTRAPPING: { title: "Restaurando tu sesión" },
  RESOLVING_DOWNLOAD: { title: "Preparando tu entrega", description: "Validando release y manifiesto firmado por SHA-256…" },
  PREFLIGHTING_INSTALLATION: {
    title: "Comprobando el destino",
    description: "Validando espacio libre en disco, sistema de archivos y seguridad de rutas…",
  },
  RESTORING_INSTALLATION: {
    title: "Retomando tu instalación",
    description: "Verificando el journal local. Los archivos ya completos no vuelven a descargarse…",
  },
  FINISHING_ROLLBACK: {
    title: "Terminando la reversión",
    description: "Devolviendo cada archivo a la versión anterior y verificando la evidencia. No cierres la aplicación…",
  },
  UPDATE_CHECKING: {
    title: "Buscando actualizaciones",
    description: "Verificando la versión instalada contra el canal habilitado…",
  },
  UPDATE_PREPARING: {
    title: "Preparando la actualización",
    description: "Descargando sólo las diferencias y verificando cada objeto antes de tocar la instalación…",
  },
  UPDATE_APPLYING: {
    title: "Actualizando la instalación",
    description: "Aplicando el plan durable y verificando la evidencia final. No cierres la aplicación…",
  },
  UPGRADE_CHECKING: { title: "Buscando mejoras disponibles", description: "Validando la instalación confirmada…" },
  UPGRADE_PAYMENT_CHECKING: {
    title: "Verificando el pago",
    description: "Haciendo una única consulta segura. La aplicación no repite solicitudes en segundo plano.",
  },
  UPGRADE_PREPARING: {
    title: "Descargando la mejora",
    description: "Validando objetos, manifiestos y evidencia antes de confirmar el cambio de edición…",
  },
  UPGRADE_APPLYING: {
    title: "Aplicando la nueva edición",
    description: "Validando objetos, manifiestos y evidencia antes de confirmar el cambio de edición…",
  },
};
