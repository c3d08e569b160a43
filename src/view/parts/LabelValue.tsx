export function LabelValue({ items, className }: { items: [string, string][]; className: string }) {
  return (
    <div className={className}>
      {items.map(([label, value]) => (
        <article key={label}>
          <span className="rights-label">{label}</span>
          <strong className="rights-value">{value}</strong>
        </article>
      ))}
    </div>
  );
}
