// The product emblem, drawn as the icon is but without the glow layer.
export default function Logo({ size = 28 }: { size?: number }) {
  return (
    <svg viewBox="0 0 1024 1024" width={size} height={size} aria-hidden="true">
      <defs>
        <linearGradient id="tessary-logo-bg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#0A3D91" />
          <stop offset="0.5" stopColor="#1167E8" />
          <stop offset="1" stopColor="#00C2B8" />
        </linearGradient>
      </defs>
      <rect x="32" y="32" width="960" height="960" rx="224" fill="url(#tessary-logo-bg)" />
      <g fill="none" stroke="#fff" strokeLinecap="round" strokeLinejoin="round">
        <rect x="196" y="236" width="632" height="430" rx="56" strokeWidth="56" />
        <path d="M512 672V772M372 788H652" strokeWidth="56" />
        <path d="M404 486A108 108 0 0 1 620 486" strokeWidth="38" />
        <path d="M616 566Q616 606 560 606" strokeWidth="24" />
      </g>
      <g fill="#fff">
        <rect x="374" y="470" width="58" height="104" rx="26" />
        <rect x="592" y="470" width="58" height="104" rx="26" />
        <circle cx="548" cy="606" r="20" />
      </g>
    </svg>
  );
}

export { invoke, isDesktop, windowLabel } from './lib/desktop/core';
