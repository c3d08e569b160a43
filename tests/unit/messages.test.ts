import { describe, expect, it } from "vitest";
import { formatBytes, formatCount, formatMoney } from "../../src/messages/format";
import { ERROR_MESSAGES, errorMessage, GENERIC_MESSAGE, transferStageText } from "../../src/messages/messages";

// es-AR groups thousands with "." and writes the decimal comma; currency
// amounts use a no-break space after the symbol in the platform's data.
const nbsp = "\u00a0";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1,5 KB"],
    [1_048_575, "1.024 KB"], // the unit is chosen before rounding
    [1_048_576, "1 MB"],
    [288_358_400, "275 MB"],
    [1_073_741_824, "1 GB"],
    [1.25 * 2 ** 40, "1,3 TB"],
    [2 ** 50, "1.024 TB"], // TB is the last unit
    [Number.MAX_SAFE_INTEGER, "8.192 TB"],
  ])("%d bytes → %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("formatCount and formatMoney", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [12_345, "12.345"],
    [3_100_000, "3.100.000"],
  ])("count %d → %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });

  it.each([
    [150_000, "ARS", `$${nbsp}1.500,00`],
    [999, "USD", `US$${nbsp}9,99`],
    [0, "ARS", `$${nbsp}0,00`],
    [123_456_789, "USD", `US$${nbsp}1.234.567,89`],
  ] as const)("money %d %s → %s", (amount, currency, text) => {
    expect(formatMoney(amount, currency)).toBe(text);
  });
});

describe("errorMessage", () => {
  it("gives a row's message followed by the code in parentheses", () => {
    expect(errorMessage("DOWNLOAD_HASH_MISMATCH")).toBe(
      "El contenido recibido no superó la verificación de integridad. No fue instalado. (DOWNLOAD_HASH_MISMATCH)",
    );
  });

  it.each(["DOWNLOADER_STATE_INVALID", "DOWNLOADER_BROWSER_UNAVAILABLE", "boom", "constructor", "toString", "__proto__", "hasOwnProperty"])(
    "gives the generic sentence alone for %s",
    (code) => {
      expect(errorMessage(code)).toBe(GENERIC_MESSAGE);
    },
  );

  it("has the catalogue's 41 rows, names this system where a message names the system, and ends the entitlement row as required", () => {
    expect(ERROR_MESSAGES.size).toBe(41);
    for (const message of ERROR_MESSAGES.values()) expect(message).not.toContain("Windows");
    expect(errorMessage("DOWNLOADER_DIRECTORY_PICKER_UNAVAILABLE")).toMatch(/^Linux no pudo abrir el selector de carpetas\./);
    expect(errorMessage("DOWNLOADER_STATE_UNAVAILABLE")).toContain("permisos de tu usuario de Linux.");
    expect(errorMessage("INSTALLATION_FILESYSTEM_UNAVAILABLE")).toMatch(/^Linux no pudo inspeccionar el disco elegido\./);
    const entitlement = ERROR_MESSAGES.get("DOWNLOAD_ENTITLEMENT_UNAVAILABLE")!;
    expect(entitlement.endsWith("una entrega disponible para el release actual.")).toBe(true);
    expect(entitlement.split(". ").length).toBe(1);
    expect(ERROR_MESSAGES.get("DOWNLOADER_AUTH_REQUIRED")).toBe(
      "La sesión segura venció o requiere validación. Reiniciá la aplicación.",
    );
  });
});

describe("transferStageText", () => {
  it.each([
    ["preparing", "starting", "Preparando la entrega local."],
    ["preparing", "resolve", "Confirmando la entrega firmada con Kestrune."],
    ["preparing", "authorize", "Solicitando URLs firmadas para esta entrega."],
    ["downloading", "unknown", "Descargando objetos desde la red privada."],
    ["verifying", undefined, "Verificando SHA-256 de lo ya escrito en disco."],
    ["finalizing", "finalize", "Moviendo el contenido verificado a la carpeta de instalación."],
    ["preparing", "constructor", "Solicitando URLs firmadas para esta entrega."],
    ["elsewhere", undefined, ""],
  ])("%s / %s → %s", (stage, step, text) => {
    expect(transferStageText(stage, step)).toBe(text);
  });
});
