// Numbers for the es-AR locale, through the platform's own locale data. The
// formatters are built once: building one is far dearer than using it.
const LOCALE = "es-AR";
const countFormat = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0 });
const sizeFormat = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 1 });
const moneyFormats = {
  ARS: new Intl.NumberFormat(LOCALE, { style: "currency", currency: "ARS", maximumFractionDigits: 2 }),
  USD: new Intl.NumberFormat(LOCALE, { style: "currency", currency: "USD", maximumFractionDigits: 2 }),
} as const;

export function formatCount(n: number): string {
  return countFormat.format(n);
}

const UNITS = ["KB", "MB", "GB", "TB"] as const;

/** Byte sizes in powers of 1,024; the unit is chosen before the quotient is rounded. */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${sizeFormat.format(value)} ${UNITS[unit]}`;
}

export function formatMoney(amountMinor: number, currencyCode: "ARS" | "USD"): string {
  return moneyFormats[currencyCode].format(amountMinor / 100);
}
