#include "desktop/preload.h"

namespace quorvex::desktop {

// The script keeps nothing across page loads: each load builds its page
// object, its listener set and its window.open anew.
const std::string_view kPreloadScript = R"js((() => {
  'use strict';

  const agent = String(navigator.userAgent || '');
  const platformText = String(navigator.platform || '');
  const platform = agent.includes('Mac') || platformText.includes('Mac') ? 'darwin'
    : agent.includes('Win') || platformText.includes('Win') ? 'win32'
    : 'linux';

  const maximizeListeners = new Set();
  const builtInOpen = typeof window.open === 'function' ? window.open : null;

  // The bridge is looked up at each call: the page may replace it.
  function invoke(command, args) {
    const internals = window.__QUORVEX_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') {
      return internals.invoke(command, args || {});
    }
    const shell = window.__QUORVEX__;
    if (shell && shell.core && typeof shell.core.invoke === 'function') {
      return shell.core.invoke(command, args || {});
    }
    return Promise.reject(new Error('The desktop shell command bridge is not initialized'));
  }

  function isExternalUrl(url) {
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
    if (url.origin !== window.location.origin) return true;
    return url.pathname.replace(/\/+$/, '') === '/auth/amazon-ads';
  }

  // Hands the address to the system browser; when that fails for any
  // reason the page itself goes there, and the main window's navigation
  // guard decides what happens.
  function openExternal(address) {
    const text = String(address);
    let call;
    try {
      call = Promise.resolve(invoke('desktop_open_external', { url: text }));
    } catch (error) {
      call = Promise.reject(error);
    }
    return call.catch(() => {
      window.location.assign(text);
      return false;
    });
  }

  window.open = function (url, target, features) {
    let address = null;
    if (url !== undefined && url !== null && String(url) !== '') {
      try {
        address = new URL(String(url), window.location.href);
      } catch (_) {
        address = null;
      }
    }
    if (address && isExternalUrl(address)) {
      void openExternal(address.href);
      return { closed: false, close() {}, focus() {}, blur() {} };
    }
    return builtInOpen ? builtInOpen.call(window, url, target, features) : null;
  };

  // Capture phase: runs before the page's own click handlers.
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button > 0) return;
    const start = event.target;
    const anchor = start && typeof start.closest === 'function' ? start.closest('a[href]') : null;
    if (!anchor || anchor.hasAttribute('download')) return;
    const raw = (anchor.getAttribute('href') || '').trim();
    if (!raw || raw.startsWith('#') || /^(javascript|mailto|tel|blob|data):/i.test(raw)) return;
    let address;
    try {
      address = new URL(raw, window.location.href);
    } catch (_) {
      return;
    }
    if (address.protocol !== 'http:' && address.protocol !== 'https:') return;
    if (!isExternalUrl(address)) {
      if (anchor.getAttribute('target') === '_blank') {
        event.preventDefault();
        window.location.assign(address.href);
      }
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    void openExternal(address.href);
  }, true);

  function tellListeners(maximized, warn) {
    for (const listener of Array.from(maximizeListeners)) {
      try {
        listener(maximized);
      } catch (error) {
        if (warn) console.warn('[Quorvex Preload] onMaximizeChange callback error:', error);
      }
    }
  }
  window.addEventListener('window:maximized-change', (event) => {
    tellListeners(Boolean(event.detail), true);
  });
  const shell = window.__QUORVEX__;
  if (shell && shell.event && typeof shell.event.listen === 'function') {
    try {
      Promise.resolve(shell.event.listen('window:maximized-change', (event) => {
        tellListeners(Boolean(event && event.payload), false);
      })).catch(() => {});
    } catch (_) {
      // A page without shell events still gets the DOM event.
    }
  }

  window.quorvexDesktop = {
    platform,
    minimize: () => invoke('window_minimize', {}),
    maximize: () => invoke('window_maximize', {}),
    close: () => invoke('window_close', {}),
    isMaximized: () => invoke('window_is_maximized', {}),
    onMaximizeChange(callback) {
      if (typeof callback !== 'function') return () => {};
      maximizeListeners.add(callback);
      return () => {
        maximizeListeners.delete(callback);
      };
    },
    triggerSalesCheck: () => invoke('desktop_trigger_sales_check', {}),
    testSaleNotification: (details) =>
      invoke('desktop_test_sale_notification', { details: details || null }),
    wakeScanner: () => invoke('desktop_scanner_wake', {}),
    openExternal,
  };
})();
)js";

}  // namespace quorvex::desktop
