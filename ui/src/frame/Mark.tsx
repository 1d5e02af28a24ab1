/** The product mark: a ring and its inner point. */
export function Mark({ className, size = 40 }: { className?: string; size?: number }) {
  return (
    <svg className={className} width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <path d="M32 4a28 28 0 1 0 0 56a28 28 0 1 0 0-56zm0 8a20 20 0 1 1 0 40a20 20 0 1 1 0-40z" fill="currentColor" />
      <path d="M32 24a8 8 0 1 0 0 16a8 8 0 1 0 0-16z" fill="currentColor" />
    </svg>
  );
}
