// Addresses of the hosted service, settings of the build (VITE_OLMEX_* at build time).

const env = import.meta.env;

function setting(value: string | undefined, fallback: string): string {
  return value && value.trim() !== "" ? value.trim() : fallback;
}

export const SITE_URL = setting(env.VITE_OLMEX_SITE_URL, "https://olmex.app");
export const SITE_NAME = setting(env.VITE_OLMEX_SITE_NAME, "olmex.app");
export const SIGNUP_URL = setting(env.VITE_OLMEX_SIGNUP_URL, `${SITE_URL}/signup`);
export const ACCOUNT_URL = setting(env.VITE_OLMEX_ACCOUNT_URL, `${SITE_URL}/account`);
export const PRICING_URL = setting(env.VITE_OLMEX_PRICING_URL, `${SITE_URL}/pricing`);
export const CLAUDE_WEB_NAME = "Claude.ai";
