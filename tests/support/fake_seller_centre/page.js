// The fake seller centre's pages. One script draws every page kind ("direct", "asia", "quality",
// "final", "home", "probe") from the boot data the server writes into the page; irreversible
// actions are reported to the server by synchronous requests, so they are in the journal before
// the click handler returns.
//
// Selectors the pages answer to (stable; flow.yaml uses them):
//   shop switcher   [data-uid='unified-nav-bar:profile'][role='button'] (text: the current shop)
//   shop popover    [data-uid='unified-nav-bar:profile-popover'] (on the document's global layer)
//   shop entry      [data-uid='shoppanel:div:95688']
//   menu opener     button[data-tid='create-video-dropdown'] (aria-expanded)
//   upload item     [role='menuitem'][data-tid='upload-to-tiktok'] "上传至 TikTok" (aria-disabled while not ready)
//   quality entry   button[data-tid='quality-upload-entry'] "上传视频进行质检"
//   drop zone       #page-dropzone input[type='file'] (editors and quality tab: opens the drawer, upload running)
//   drawer          [data-tid='m4b_drawer'].content-arco-drawer; file input [data-tid='m4b_upload'] input[type='file']
//   title           #video_desc_input.post-to-tt-video-desc-textarea
//   cover           #custom_cover_url_input (value "...?VideoID=<id>&..." once the upload is done)
//   account block   [data-tid='m4b_collapse_item'] "发布账号" (direct, final) / "TikTok 账号详情" (quality drawer);
//                   western trigger [data-tid='publish-account-trigger'] (role combobox), options [role='option']
//   Asia account    [data-tid='asia-account-select'] (role combobox, aria-expanded, aria-controls when open),
//                   listbox [role='listbox']#asia-account-listbox, li[data-tid='m4b_select_optgroup'], li[role='option']
//   product         button[data-tid='add-product-button'] "添加商品"; picker .content-arco-modal[role='dialog'] "选择商品"
//                   with a search-type [role='combobox'], input[placeholder='搜索商品'], rows in [data-tid='m4b_table'],
//                   confirm button[data-tid='picker-confirm'] "确认"; bound card #link-product-item; #product_name_input
//   AI switch       #is_aigc_content_input (role switch, aria-checked; disabled until the upload is done)
//   publish         button[data-tid='publish-button'] "发布" (the direct and final publish button)
//   quality check   button[data-tid='check-quality-button'] "检查质量"; allowance line "今日剩余 N 次质检" in the
//                   drawer's check section (and, unless only in the frame, above the quality list)
//   quality list    [data-tid='m4b_tabs_pane'] [data-tid='m4b_table'] tbody tr; cells 3 quality, 4 publish,
//                   5 button "查看详情"; detail drawer footer button[data-tid='detail-publish-button'] "在 TikTok 上发布"
//
// Scenario keys (each defaults to a page on which the flows pass):
//   delay_ms        n: the page answers n ms late
//   switcher        "ok" | "label_first" (a service label first, the shop after switcher_label_ms) | "missing" |
//                   "after_reload" (missing on the first load after the scenario)
//   switcher_label_ms   how long "label_first" shows the label (default 1500)
//   shops, current_shop   the popover's shop names; the shop shown (default the first)
//   menu_item       "ok" | "missing" | "no_upload_screen" | {"disabled_reopens": k} (disabled until the menu opened k+1 times)
//   upload          "ok" | {"duration_ms": n} | "never" (stays at 45 %) | "drawer_closed" (the drawer goes mid-upload)
//   account         {"current": {name, label}, "options": [{name, label}], "click_not_applied": bool}
//   asia            {"options": [{key, name, country}], "selected": key|null, "disabled": [keys],
//                    "on_values": bool (no value attributes: inputs read "on"), "listbox_never_opens": bool}
//   picker          "ok" | "longer_numbers" | "two_exact" | "confirm_stays_open" | "permission_after_confirm"
//   product_name    text (default "Café & Crème ★") | {"value": text, "rerender": true} (input re-rendered on input)
//   aigc            "off" | "already_on" | "never_enabled"
//   quota           n | {"blanks": n} (blanks between the words) | null (no line) | {"frame": n} (only in the cross-site frame)
//   check_quality   mode or {"mode": mode, "receipt_delay_ms": n, "disabled_on_submit": bool (the button stays
//                   disabled once a check was submitted, by anyone)}; mode "ok" | "widget" (small fixed widget with an
//                   inline style over the button) | "layer" (full-screen layer) | "opacity0" | "zero_size" |
//                   "no_receipt" | "english"
//   publish         "confirms" | "never" | "english" | "attention_text" (the body names a signed-out account)
//   probe           null | {"rows": n} (the probe page's row count, default 2000)
//   quality_rows    null (the region's submissions) | "placeholder" | [rows] | {"renders": [[rows], ...], "interval_ms": n};
//                   a row {video_id, product_id, quality, publish, container_id?}
//   stage_two       "same_page" | "new_tab" | "other_account" | "other_product" | "no_signal"
//   redirect        true: the Asia path answers 302 to /homepage
(() => {
  'use strict';
  const BOOT = JSON.parse(document.getElementById('fake-boot').textContent);
  const S = BOOT.scenario;
  const KIND = BOOT.kind;
  const REGION = BOOT.region;
  const LOAD = BOOT.load;
  const PATH = location.pathname + location.search;
  const ATTENTION_TEXT = '账号登录状态已失效，请重新登录';
  const PRODUCT_NAME = (S.product_name && typeof S.product_name === 'object') ? String(S.product_name.value ?? '')
    : String(S.product_name ?? '');
  const RERENDER_NAME = !!(S.product_name && typeof S.product_name === 'object' && S.product_name.rerender);

  const post = (url, body) => {
    const request = new XMLHttpRequest();
    request.open('POST', url, false);
    request.setRequestHeader('Content-Type', 'application/json');
    request.send(JSON.stringify(body));
    try { return JSON.parse(request.responseText); } catch (e) { return {}; }
  };
  const journal = (action, fields) => post('/__fake/event',
    Object.assign({ kind: 'journal', action, session: LOAD, path: PATH, region: REGION }, fields || {}));
  const note = (action, fields) => post('/__fake/event',
    Object.assign({ kind: 'event', action, session: LOAD, path: PATH, region: REGION }, fields || {}));

  const el = (tag, attrs, ...children) => {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key === 'text') node.textContent = value;
      else if (key === 'on') for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children) if (child !== null && child !== undefined) node.append(child);
    return node;
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const page = {
    shop: BOOT.model.current_shop,
    videoId: BOOT.video_id || '',
    uploading: false,
    uploadDone: false,
    product: null,
    account: Object.assign({}, (S.account && S.account.current) || {}),
    asiaSelected: null,
    menuOpens: 0,
    drawer: null,
  };
  const asiaOptions = ((S.asia && S.asia.options) || []).map((o) => Object.assign({}, o));
  if (S.asia && S.asia.selected) page.asiaSelected = asiaOptions.find((o) => o.key === S.asia.selected) || null;

  // --- what a click reports ---
  const accountShown = () => {
    if (KIND === 'asia') return page.asiaSelected ? page.asiaSelected.name : '';
    const quality = page.drawer && page.drawer.dataset.variant === 'quality';
    const user = page.account.name || '';
    const descriptor = quality ? page.shop : (page.account.label || '');
    return [user, descriptor].filter((part) => part).join(' / ');
  };
  const productNameValue = () => {
    const input = document.getElementById('product_name_input');
    return input ? input.value : '';
  };
  const clickValues = () => ({
    video_id: page.videoId,
    product_name: productNameValue(),
    account: accountShown(),
    product_id: page.product ? page.product.id : '',
  });

  // --- navigation bar and shop switcher ---
  const nav = el('div', { class: 'nav-bar', id: 'fake-nav' }, el('span', { text: 'TikTok Shop' }));
  document.body.append(nav);
  let switcher = null;
  let popover = null;
  const closePopover = () => { if (popover) { popover.remove(); popover = null; } };
  const openPopover = () => {
    closePopover();
    popover = el('div', { 'data-uid': 'unified-nav-bar:profile-popover', class: 'popover' });
    for (const name of S.shops || []) {
      popover.append(el('div', { 'data-uid': 'shoppanel:div:95688', text: name, on: { click: () => {
        journal('shop_switch', { from: page.shop, to: name });
        page.shop = name;
        closePopover();
        if (switcher) switcher.textContent = name;
      } } }));
    }
    document.body.append(popover);
  };
  const switcherShown = S.switcher !== 'missing' && !(S.switcher === 'after_reload' && LOAD === 1);
  if (switcherShown && KIND !== 'probe') {
    switcher = el('div', { 'data-uid': 'unified-nav-bar:profile', role: 'button', tabindex: '0',
      text: S.switcher === 'label_first' ? 'Seller Center 账号服务' : page.shop,
      on: { click: () => (popover ? closePopover() : openPopover()) } });
    nav.append(switcher);
    if (S.switcher === 'label_first') setTimeout(() => { switcher.textContent = page.shop; }, Number(S.switcher_label_ms));
  }

  const main = el('main', { id: 'fake-main' });
  document.body.append(main);
  if (S.publish === 'attention_text') main.append(el('div', { class: 'notice', text: ATTENTION_TEXT }));

  // --- dialogs ---
  const showDialog = (text, style, delayMs) => {
    const show = () => {
      const dialog = el('div', { role: 'dialog', class: 'content-arco-modal fake-receipt', style: style || null },
        el('div', { text }), el('button', { type: 'button', text: '知道了', on: { click: () => dialog.remove() } }));
      document.body.append(dialog);
    };
    if (delayMs > 0) setTimeout(show, delayMs); else show();
  };
  const publishOutcome = (finalStage) => {
    if (S.publish === 'never') return false;
    if (finalStage && S.stage_two === 'no_signal') return false;
    return true;
  };
  const showPublishSignal = () => {
    showDialog(S.publish === 'english' ? 'Your video has been posted!' : '你的视频发布成功');
  };
  const doPublish = (action, extra) => {
    const finalStage = KIND === 'final' || (page.drawer && page.drawer.dataset.variant === 'final');
    const publishes = publishOutcome(finalStage);
    journal(action, Object.assign(clickValues(), extra || {}, { publishes }));
    if (publishes) showPublishSignal();
    return { video_id: page.videoId, published: publishes };
  };

  // --- menu of the editors ---
  const menuItemMode = S.menu_item;
  const disabledReopens = menuItemMode && typeof menuItemMode === 'object' ? Number(menuItemMode.disabled_reopens || 0)
    : (typeof menuItemMode === 'number' ? menuItemMode : 0);
  const buildMenu = () => {
    const opener = el('button', { type: 'button', 'data-tid': 'create-video-dropdown', 'aria-expanded': 'false',
      class: 'core-button', text: '创作视频' });
    const menu = el('ul', { role: 'menu', id: 'create-video-menu', class: 'dropdown-menu', hidden: true });
    const renderItems = () => {
      menu.replaceChildren();
      if (menuItemMode !== 'missing') {
        const disabled = page.menuOpens <= disabledReopens;
        menu.append(el('li', { role: 'menuitem', 'data-tid': 'upload-to-tiktok', 'aria-disabled': disabled ? 'true' : 'false',
          class: disabled ? 'menu-item menu-item-disabled' : 'menu-item', text: '上传至 TikTok',
          on: { click: () => {
            if (page.menuOpens <= disabledReopens) return;
            journal('menu_item_click', { item: '上传至 TikTok' });
            menu.hidden = true;
            opener.setAttribute('aria-expanded', 'false');
            if (menuItemMode !== 'no_upload_screen') openDrawer(KIND === 'asia' ? 'asia' : 'direct');
          } } }));
      }
      menu.append(el('li', { role: 'menuitem', class: 'menu-item', text: '从素材库选择' }));
    };
    opener.addEventListener('click', () => {
      if (menu.hidden) {
        page.menuOpens += 1;
        renderItems();
        menu.hidden = false;
        opener.setAttribute('aria-expanded', 'true');
      } else {
        menu.hidden = true;
        opener.setAttribute('aria-expanded', 'false');
      }
    });
    main.append(opener, menu);
  };

  // --- upload ---
  const hex = (buffer) => Array.from(new Uint8Array(buffer)).map((b) => b.toString(16).padStart(2, '0')).join('');
  const uploadDuration = () => {
    if (S.upload && typeof S.upload === 'object' && S.upload.duration_ms !== undefined) return Number(S.upload.duration_ms);
    return 600;
  };
  const coverUrl = (id) => 'https://p16-sign.tiktokcdn-us.com/obj/cover?VideoID=' + id + '&x-expires=1';
  const refreshReadiness = () => {
    for (const node of document.querySelectorAll('[data-needs-upload]')) {
      const stays = node.id === 'is_aigc_content_input' && S.aigc === 'never_enabled';
      if (page.uploadDone && !stays) node.removeAttribute('disabled'); else node.setAttribute('disabled', '');
    }
    const cover = document.getElementById('custom_cover_url_input');
    if (cover && page.uploadDone && page.videoId) cover.setAttribute('value', coverUrl(page.videoId));
    placeQualityOverlay();
  };
  const setFile = async (file) => {
    const buffer = await file.arrayBuffer();
    const sha = hex(await crypto.subtle.digest('SHA-256', buffer));
    const answer = journal('file_set', { name: file.name, size: file.size, sha256: sha });
    page.videoId = answer.video_id || '';
    page.uploading = true;
    page.uploadDone = false;
    const status = document.getElementById('upload-status');
    if (status) status.textContent = '上传中 45%';
    refreshReadiness();
    if (S.upload === 'never') return;
    if (S.upload === 'drawer_closed') {
      await sleep(300);
      closeDrawer();
      return;
    }
    await sleep(uploadDuration());
    page.uploading = false;
    page.uploadDone = true;
    if (status) status.textContent = '上传完成';
    refreshReadiness();
  };

  // --- account blocks ---
  let accountPopup = null;
  const closeAccountPopup = () => { if (accountPopup) { accountPopup.remove(); accountPopup = null; } };
  const westernAccountBlock = () => {
    const block = el('div', { 'data-tid': 'm4b_collapse_item', class: 'collapse-item', id: 'account-block' });
    const render = () => {
      const trigger = el('div', { class: 'cursor-pointer account-trigger', 'data-tid': 'publish-account-trigger',
        role: 'combobox', tabindex: '0' }, el('span', { class: 'truncate', text: page.account.name || '' }));
      trigger.addEventListener('click', () => {
        if (accountPopup) { closeAccountPopup(); return; }
        const rect = trigger.getBoundingClientRect();
        accountPopup = el('div', { class: 'select-popup account-options',
          style: `left:${Math.round(rect.left)}px; top:${Math.round(rect.bottom + 4)}px` });
        for (const option of (S.account && S.account.options) || []) {
          accountPopup.append(el('div', { role: 'option', text: `${option.name} ${option.label || ''} TikTok 账号`,
            on: { click: () => {
              if (!(S.account && S.account.click_not_applied)) page.account = Object.assign({}, option);
              closeAccountPopup();
              render();
            } } }));
        }
        document.body.append(accountPopup);
      });
      block.replaceChildren(el('div', { class: 'collapse-title', text: '发布账号' }), trigger,
        el('span', { class: 'pulse-tag-ng-content', text: page.account.label || '' }));
    };
    render();
    return block;
  };
  const qualityAccountBlock = () => el('div', { 'data-tid': 'm4b_collapse_item', class: 'collapse-item', id: 'account-block' },
    el('div', { class: 'collapse-title', text: 'TikTok 账号详情' }),
    el('div', { class: 'account-detail' }, el('div', { class: 'text-body-l-medium', text: page.account.name || '' }),
      el('div', { class: 'text-body-m-regular', text: page.shop })));

  let asiaListbox = null;
  const asiaAccountBlock = () => {
    const block = el('div', { 'data-tid': 'm4b_collapse_item', class: 'collapse-item', id: 'account-block' },
      el('div', { class: 'collapse-title', text: '发布账号' }));
    const trigger = el('div', { 'data-tid': 'asia-account-select', class: 'pulse-select', role: 'combobox',
      'aria-expanded': 'false', tabindex: '0', id: 'asia-account-trigger' });
    const keyOf = (o) => (S.asia && S.asia.on_values) ? null : o.key;
    const renderTrigger = () => {
      trigger.replaceChildren();
      if (page.asiaSelected) {
        trigger.append(el('span', { class: 'pulse-input-tag-item', 'data-value': keyOf(page.asiaSelected) },
          el('img', { alt: page.asiaSelected.country || '' }), el('span', { text: page.asiaSelected.name })));
      } else {
        trigger.append(el('span', { class: 'placeholder', text: '选择发布账号' }));
      }
    };
    const renderListbox = () => {
      asiaListbox.replaceChildren();
      let group = null;
      for (const option of asiaOptions) {
        if (option.country !== group) {
          group = option.country;
          asiaListbox.append(el('li', { 'data-tid': 'm4b_select_optgroup' }, el('img', { alt: group || '' }),
            el('span', { text: group === 'TH' ? '泰国' : (group || '') })));
        }
        const disabled = ((S.asia && S.asia.disabled) || []).includes(option.key);
        const selected = page.asiaSelected && page.asiaSelected.key === option.key;
        const input = el('input', { type: 'checkbox', value: keyOf(option), disabled, checked: selected });
        const label = el('label', { 'data-tid': 'm4b_checkbox',
          class: 'pulse-checkbox' + (disabled ? ' pulse-checkbox-disabled' : '') + (selected ? ' pulse-checkbox-checked' : '') },
          input);
        asiaListbox.append(el('li', { role: 'option', 'data-value': keyOf(option), 'aria-disabled': disabled ? 'true' : null,
          class: 'pulse-select-option', on: { click: (event) => {
            event.preventDefault();
            if (disabled) return;
            page.asiaSelected = option;
            renderTrigger();
            closeListbox();
          } } }, label, el('span', { text: option.name })));
      }
    };
    const closeListbox = () => {
      if (asiaListbox) asiaListbox.remove();
      asiaListbox = null;
      trigger.setAttribute('aria-expanded', 'false');
      trigger.removeAttribute('aria-controls');
    };
    trigger.addEventListener('click', () => {
      if (S.asia && S.asia.listbox_never_opens) return;
      if (asiaListbox) {
        closeListbox();
        return;
      }
      const rect = trigger.getBoundingClientRect();
      asiaListbox = el('ul', { role: 'listbox', id: 'asia-account-listbox', class: 'select-popup',
        style: `left:${Math.round(rect.left)}px; top:${Math.round(rect.bottom + 4)}px` });
      renderListbox();
      document.body.append(asiaListbox);
      trigger.setAttribute('aria-expanded', 'true');
      trigger.setAttribute('aria-controls', 'asia-account-listbox');
    });
    renderTrigger();
    block.append(trigger);
    return block;
  };

  // --- product picker and the bound product ---
  let picker = null;
  const closePicker = () => { if (picker) { picker.remove(); picker = null; } };
  const productNameInput = () => {
    const input = el('input', { id: 'product_name_input', type: 'text', class: 'product-name-input' });
    input.value = page.product ? page.product.name : '';
    if (RERENDER_NAME) {
      const rerender = () => setTimeout(() => {
        const current = document.getElementById('product_name_input');
        if (!current || !page.product) return;
        page.product.name = current.value;
        current.replaceWith(productNameInput());
      }, 0);
      input.addEventListener('input', rerender);
    }
    return input;
  };
  const renderProduct = () => {
    const slot = document.getElementById('product-slot');
    if (!slot) return;
    slot.replaceChildren();
    if (!page.product) return;
    slot.append(el('div', { id: 'link-product-item', class: 'product-card' },
      el('span', { text: page.product.name }), el('span', { text: ' ID: ' + page.product.id + ' ' }),
      el('button', { type: 'button', text: '编辑', on: { click: openPicker } }),
      el('button', { type: 'button', text: '删除', on: { click: () => { page.product = null; renderProduct(); } } })),
    el('label', { text: '商品名称' }), productNameInput());
  };
  const bindProduct = (id) => {
    page.product = { id: String(id), name: PRODUCT_NAME };
    closePicker();
    renderProduct();
  };
  const pickerRows = (query) => {
    const q = query.trim();
    if (!q) return [];
    if (S.picker === 'longer_numbers') return [{ id: '9' + q + '1', name: 'Longer one' }, { id: q + '7', name: 'Longer two' }];
    if (S.picker === 'two_exact') return [{ id: q, name: PRODUCT_NAME }, { id: q, name: PRODUCT_NAME + ' copy' }];
    return [{ id: q, name: PRODUCT_NAME }, { id: '1111111111111111111', name: 'Other product' }];
  };
  const openPicker = () => {
    closePicker();
    const tbody = el('tbody');
    const confirm = el('button', { type: 'button', 'data-tid': 'picker-confirm', class: 'theme-arco-btn', disabled: true,
      text: '确认' });
    const message = el('div', { class: 'picker-message' });
    let chosen = null;
    let mode = '商品名称';
    const modeBox = el('div', { role: 'combobox', class: 'theme-arco-select search-type', tabindex: '0', text: mode });
    let modePopup = null;
    modeBox.addEventListener('click', () => {
      if (modePopup) { modePopup.remove(); modePopup = null; return; }
      const rect = modeBox.getBoundingClientRect();
      modePopup = el('div', { class: 'select-popup', style: `left:${Math.round(rect.left)}px; top:${Math.round(rect.bottom + 2)}px` });
      for (const choice of ['商品 ID', '商品名称']) {
        modePopup.append(el('div', { role: 'option', class: 'theme-arco-select-option', text: choice, on: { click: () => {
          mode = choice;
          modeBox.textContent = choice;
          modePopup.remove();
          modePopup = null;
        } } }));
      }
      document.body.append(modePopup);
    });
    const search = el('input', { type: 'text', placeholder: '搜索商品', class: 'search-input' });
    search.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      tbody.replaceChildren();
      chosen = null;
      confirm.setAttribute('disabled', '');
      for (const row of pickerRows(search.value)) {
        const radio = el('input', { type: 'radio', name: 'picker-product', value: row.id });
        const tr = el('tr', { class: 'content-arco-table-tr' }, el('td', {}, radio), el('td', { text: row.name }),
          el('td', { text: 'ID: ' + row.id }));
        tr.addEventListener('click', () => {
          radio.checked = true;
          chosen = row;
          confirm.removeAttribute('disabled');
        });
        tbody.append(tr);
      }
    });
    confirm.addEventListener('click', () => {
      if (!chosen) return;
      if (S.picker === 'permission_after_confirm') {
        message.textContent = '当前账号暂无权限添加商品，请联系管理员开通权限';
        return;
      }
      if (S.picker === 'confirm_stays_open') return;
      bindProduct(chosen.id);
    });
    picker = el('div', { role: 'dialog', class: 'content-arco-modal product-picker', id: 'product-picker' },
      el('div', { class: 'content-arco-modal-title', text: '选择商品' }),
      el('div', { class: 'search-bar' }, modeBox, search),
      el('div', { class: 'content-arco-table', 'data-tid': 'm4b_table' }, el('table', {}, tbody)),
      message,
      el('div', { class: 'content-arco-modal-footer' },
        el('button', { type: 'button', text: '取消', on: { click: closePicker } }), confirm));
    document.body.append(picker);
  };

  // --- drawers ---
  let qualityOverlay = null;
  function placeQualityOverlay() {
    const mode = checkQualityMode();
    if (mode !== 'widget' && mode !== 'layer') return;
    const button = document.querySelector("button[data-tid='check-quality-button']");
    if (!button || !page.uploadDone) return;
    if (!qualityOverlay) {
      if (mode === 'layer') {
        qualityOverlay = el('div', { class: 'guide-layer', text: '新手引导',
          style: 'position:fixed; left:0; top:0; right:0; bottom:0; z-index:3000; background:rgba(0,0,0,0.3)' });
      } else {
        qualityOverlay = el('div', { class: 'assistant-widget', 'data-uid': 'assistant:float', 'aria-label': '助手',
          text: '助手' });
      }
      document.body.append(qualityOverlay);
    }
    if (mode === 'widget') {
      const rect = button.getBoundingClientRect();
      qualityOverlay.setAttribute('style', `position:fixed; left:${Math.round(rect.left - 4)}px; top:${Math.round(rect.top - 4)}px;` +
        ` width:${Math.round(rect.width + 8)}px; height:${Math.round(rect.height + 8)}px; z-index:3000; background:#fc0`);
    }
  }
  function checkQualityMode() {
    const value = S.check_quality;
    if (value && typeof value === 'object') return value.mode || 'ok';
    return value || 'ok';
  }
  const receiptDelay = () => (S.check_quality && typeof S.check_quality === 'object' ? Number(S.check_quality.receipt_delay_ms || 0) : 0);
  const showReceipt = (mode) => {
    if (S.check_quality && typeof S.check_quality === 'object' && S.check_quality.disabled_on_submit) {
      const button = document.querySelector("button[data-tid='check-quality-button']");
      if (button) { button.removeAttribute('data-needs-upload'); button.setAttribute('disabled', ''); }
    }
    if (mode === 'no_receipt') return;
    const text = mode === 'english' ? 'Your video has been posted!' : '我们正在检查你的视频质量';
    let style = null;
    if (mode === 'opacity0') style = 'opacity:0';
    if (mode === 'zero_size') style = 'width:0; height:0; min-height:0; padding:0; border:0; overflow:hidden';
    showDialog(text, style, receiptDelay());
  };
  const quotaLine = () => {
    const quota = S.quota;
    if (quota === null || quota === undefined) return null;
    if (typeof quota === 'object' && quota.frame !== undefined) {
      return el('iframe', { id: 'quota-frame', src: BOOT.frame_origin + '/__fake/frame', style: 'width:300px; height:60px; border:0' });
    }
    if (typeof quota === 'object' && quota.blanks !== undefined) return el('div', { class: 'quota-line', text: `今日 剩余  ${quota.blanks}  次质检` });
    return el('div', { class: 'quota-line', text: `今日剩余 ${quota} 次质检` });
  };
  const qualityCheckClick = () => {
    journal('quality_check_click', clickValues());
    showReceipt(checkQualityMode());
  };
  function closeDrawer() {
    if (!page.drawer) return false;
    page.drawer.remove();
    page.drawer = null;
    closePicker();
    closeAccountPopup();
    if (qualityOverlay) { qualityOverlay.remove(); qualityOverlay = null; }
    return true;
  }
  const aigcSwitch = () => {
    const on = S.aigc === 'already_on';
    const button = el('button', { type: 'button', role: 'switch', id: 'is_aigc_content_input', 'aria-checked': on ? 'true' : 'false',
      'data-needs-upload': page.uploadDone ? null : '1', disabled: page.uploadDone && S.aigc !== 'never_enabled' ? null : true,
      text: 'AI 生成的内容' });
    button.addEventListener('click', () => {
      button.setAttribute('aria-checked', button.getAttribute('aria-checked') === 'true' ? 'false' : 'true');
    });
    return el('div', { 'data-tid': 'm4b_collapse_item', class: 'collapse-item' }, el('div', { class: 'collapse-title', text: '发布偏好' }),
      button);
  };
  const publishButton = () => el('button', { type: 'button', 'data-tid': 'publish-button', class: 'theme-arco-btn',
    'data-needs-upload': page.uploadDone ? null : '1', disabled: page.uploadDone ? null : true, text: '发布',
    on: { click: () => doPublish('final_publish_click') } });
  function openDrawer(variant) {
    closeDrawer();
    const drawer = el('div', { 'data-tid': 'm4b_drawer', class: 'content-arco-drawer', id: 'upload-drawer', 'data-variant': variant });
    const body = el('div', { class: 'content-arco-drawer-body' });
    page.drawer = drawer;
    page.videoId = '';
    page.uploadDone = false;
    page.product = null;
    const input = el('input', { type: 'file', accept: 'video/*' });
    input.addEventListener('change', () => { if (input.files && input.files[0]) setFile(input.files[0]); });
    body.append(el('div', { class: 'content-arco-drawer-header', text: variant === 'quality' ? '上传视频进行质检' : '上传视频' }),
      el('div', { 'data-tid': 'm4b_upload', class: 'upload-area' }, input, el('span', { text: '点击或拖拽上传视频' })),
      el('div', { id: 'upload-status' }),
      el('input', { id: 'custom_cover_url_input', type: 'hidden' }));
    body.append(el('label', { text: '视频描述' }), el('textarea', { id: 'video_desc_input', class: 'post-to-tt-video-desc-textarea' }));
    body.append(variant === 'quality' ? qualityAccountBlock() : (variant === 'asia' ? asiaAccountBlock() : westernAccountBlock()));
    body.append(el('div', { 'data-tid': 'm4b_collapse_item', class: 'collapse-item' }, el('div', { class: 'collapse-title', text: '添加商品' }),
      el('button', { type: 'button', 'data-tid': 'add-product-button', class: 'theme-arco-btn', 'data-needs-upload': '1', disabled: true,
        text: '添加商品', on: { click: openPicker } }),
      el('div', { id: 'product-slot' })));
    const footer = el('div', { class: 'content-arco-drawer-footer' },
      el('button', { type: 'button', text: '取消', on: { click: closeDrawer } }));
    if (variant === 'quality') {
      body.append(el('div', { class: 'check-quality-section' }, el('div', { class: 'collapse-title', text: '检查质量' }), quotaLine(),
        el('button', { type: 'button', 'data-tid': 'check-quality-button', class: 'theme-arco-btn', 'data-needs-upload': '1',
          disabled: true, text: '检查质量', on: { click: qualityCheckClick } })));
    } else {
      body.append(aigcSwitch());
      footer.append(publishButton());
    }
    drawer.append(body, footer);
    document.body.append(drawer);
    refreshReadiness();
  }

  // The final publish form of stage two: the video is processed, so nothing waits for an upload.
  const finalForm = (row) => {
    page.videoId = row.video_id || '';
    page.uploadDone = true;
    if (S.stage_two === 'other_account') page.account = { name: 'korvel_other', label: '营销账号' };
    page.product = { id: S.stage_two === 'other_product' ? '1999999999999999999' : String(row.product_id || ''), name: PRODUCT_NAME };
    const drawer = el('div', { 'data-tid': 'm4b_drawer', class: 'content-arco-drawer', id: 'final-drawer', 'data-variant': 'final' });
    drawer.append(el('div', { class: 'content-arco-drawer-body' }, el('div', { class: 'content-arco-drawer-header', text: '发布到 TikTok' }),
      el('input', { id: 'custom_cover_url_input', type: 'hidden', value: page.videoId ? coverUrl(page.videoId) : null }),
      el('label', { text: '视频描述' }), el('textarea', { id: 'video_desc_input', class: 'post-to-tt-video-desc-textarea' }),
      westernAccountBlock(),
      el('div', { 'data-tid': 'm4b_collapse_item', class: 'collapse-item' }, el('div', { class: 'collapse-title', text: '添加商品' }),
        el('div', { id: 'product-slot' })),
      aigcSwitch()),
      el('div', { class: 'content-arco-drawer-footer' }, publishButton()));
    return drawer;
  };
  const openFinal = (row) => {
    closeDrawer();
    page.drawer = finalForm(row);
    document.body.append(page.drawer);
    renderProduct();
  };

  // --- quality list ---
  const rowHtml = (row) => {
    const tr = el('tr', { class: 'content-arco-table-tr' });
    const video = el('div', { class: 'video-cell', id: 'short_video_' + (row.container_id || row.video_id || 'unknown00') + '_1700000000' });
    if (row.video_id) video.append(el('img', { alt: '', class: 'cover', 'data-cover-url': coverUrl(row.video_id) }));
    video.append(el('span', { text: '视频' }));
    tr.append(el('td', {}, video), el('td', {}, el('div', { text: '商品' }), el('div', { text: 'ID: ' + (row.product_id || '') })),
      el('td', { text: row.quality || '' }), el('td', { text: row.publish || '' }),
      el('td', {}, el('button', { type: 'button', class: 'core-button', text: '查看详情', on: { click: () => {
        journal('detail_click', { video_id: row.video_id || '' });
        openDetail(row);
      } } })));
    return tr;
  };
  const placeholderRow = () => el('tr', { class: 'content-arco-table-empty-row' }, el('td', { colspan: '5' },
    el('div', { class: 'content-arco-table-no-data', text: '提交进行质检的视频将显示在此处' })));
  let qualityBody = null;
  let shownRows = null;
  const renderRows = (rows) => {
    if (!qualityBody) return;
    const key = JSON.stringify(rows);
    if (key === shownRows) return;
    shownRows = key;
    qualityBody.replaceChildren(...(rows.length ? rows.map(rowHtml) : [placeholderRow()]));
  };
  const openDetail = (row) => {
    closeDrawer();
    const drawer = el('div', { 'data-tid': 'm4b_drawer', class: 'content-arco-drawer', id: 'detail-drawer', 'data-variant': 'detail' });
    drawer.append(el('div', { class: 'content-arco-drawer-body' }, el('div', { class: 'content-arco-drawer-header', text: '视频详情' }),
      el('div', { 'data-tid': 'm4b_collapse_item', class: 'collapse-item' }, el('div', { class: 'collapse-title', text: '质检结果' }),
        el('div', { text: row.quality || '' }))),
      el('div', { class: 'content-arco-drawer-footer' },
        el('button', { type: 'button', text: '关闭', on: { click: closeDrawer } }),
        el('button', { type: 'button', 'data-tid': 'detail-publish-button', class: 'theme-arco-btn', text: '在 TikTok 上发布',
          on: { click: () => {
            if (S.stage_two === 'new_tab') {
              window.open('/content-hub/post?shop_region=' + encodeURIComponent(REGION) + '&video_id=' +
                encodeURIComponent(row.video_id || '') + '&product_id=' + encodeURIComponent(row.product_id || ''), '_blank');
              return;
            }
            openFinal(row);
          } } })));
    page.drawer = drawer;
    document.body.append(drawer);
  };

  // A drop zone on the page itself: a file dropped there opens the drawer with its upload running,
  // so a flow may start with the upload instead of the menu.
  const dropzone = (variant) => {
    const input = el('input', { type: 'file', accept: 'video/*', class: 'dropzone-input', style: 'display:none' });
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      if (!file) return;
      openDrawer(variant);
      setFile(file);
    });
    return el('div', { class: 'upload-dropzone', id: 'page-dropzone' }, el('span', { text: '拖拽视频到此处上传' }), input);
  };

  // --- page kinds ---
  if (KIND === 'direct' || KIND === 'asia') {
    main.append(el('h1', { 'data-tid': 'page-title', text: KIND === 'asia' ? '带货视频' : '内容中心' }));
    buildMenu();
    main.append(dropzone(KIND));
  } else if (KIND === 'quality') {
    main.append(el('h1', { 'data-tid': 'page-title', text: '内容管理' }),
      el('div', { 'data-tid': 'm4b_tabs', class: 'tabs' }, el('span', { role: 'tab', text: '全部视频' }),
        el('span', { role: 'tab', 'aria-selected': 'true', text: '质检' })),
      el('button', { type: 'button', 'data-tid': 'quality-upload-entry', class: 'core-button', text: '上传视频进行质检',
        on: { click: () => openDrawer('quality') } }), dropzone('quality'));
    if (S.quota !== null && S.quota !== undefined && !(typeof S.quota === 'object' && S.quota.frame !== undefined)) {
      main.append(el('div', { class: 'quality-quota-summary' }, quotaLine()));
    }
    qualityBody = el('tbody', { id: 'quality-rows' });
    main.append(el('div', { 'data-tid': 'm4b_tabs_pane' }, el('div', { 'data-tid': 'm4b_table', class: 'content-arco-table' },
      el('table', {}, el('thead', {}, el('tr', {}, ...['视频', '商品', '质检状态', '发布状态', '操作'].map((t) => el('th', { text: t })))),
        qualityBody))));
    const source = S.quality_rows;
    if (source === 'placeholder') renderRows([]);
    else if (Array.isArray(source)) renderRows(source);
    else if (source && typeof source === 'object' && Array.isArray(source.renders)) {
      const interval = Number(source.interval_ms || 1000);
      source.renders.forEach((rows, index) => setTimeout(() => renderRows(rows), index * interval));
    } else renderRows(BOOT.model.rows || []);
  } else if (KIND === 'final') {
    const params = new URLSearchParams(location.search);
    main.append(el('h1', { 'data-tid': 'page-title', text: '发布视频' }));
    page.drawer = finalForm({ video_id: params.get('video_id') || '', product_id: params.get('product_id') || '' });
    document.body.append(page.drawer);
    renderProduct();
  } else if (KIND === 'home') {
    main.append(el('h1', { 'data-tid': 'page-title', text: '首页' }));
  } else if (KIND === 'probe') {
    buildProbe();
  }

  function buildProbe() {
    const section = el('section', { id: 'probe' });
    for (let i = 0; i < 3; i += 1) {
      section.append(el('button', { type: 'button', class: 'probe-repeat', style: i < 2 ? 'display:none' : null, 'data-index': String(i),
        text: '重复按钮', on: { click: () => note('probe_click', { target: 'probe-repeat-' + i }) } }));
    }
    const probeButton = (id, attrs, ...children) => el('button', Object.assign({ type: 'button', id,
      on: { click: () => note('probe_click', { target: id }) } }, attrs), ...children);
    section.append(probeButton('probe-enabled', { text: '可用按钮' }),
      probeButton('probe-pointer-none', { style: 'pointer-events:none', text: '穿透按钮' }),
      el('div', { class: 'toolbar XDisabled' }, el('span', {}, probeButton('probe-ancestor-disabled', { text: '祖先禁用' }))),
      probeButton('probe-aria-disabled', { 'aria-disabled': 'true', text: 'aria 禁用' }),
      probeButton('probe-spinner', {}, el('span', { class: 'theme-arco-spin-loading' }), '加载中'),
      probeButton('probe-covered', { text: '被遮挡按钮' }));
    const files = el('div', { 'data-tid': 'm4b_upload', class: 'upload-area' });
    for (const id of ['probe-file-a', 'probe-file-b']) {
      const input = el('input', { type: 'file', id });
      input.addEventListener('change', () => note('probe_file_set', { target: id, name: input.files[0] ? input.files[0].name : '' }));
      files.append(input);
    }
    section.append(files);
    const count = S.probe && typeof S.probe === 'object' && S.probe.rows !== undefined ? Number(S.probe.rows) : 2000;
    const body = el('tbody');
    for (let i = 0; i < count; i += 1) body.append(el('tr', { class: 'probe-row' }, el('td', { text: '行 ' + i })));
    section.append(el('table', { id: 'probe-rows' }, body));
    main.append(section);
    const covered = document.getElementById('probe-covered');
    const rect = covered.getBoundingClientRect();
    document.body.append(el('div', { id: 'probe-overlay', 'data-uid': 'probe:float', 'aria-label': '浮层', text: '浮层',
      style: `position:fixed; left:${Math.round(rect.left - 2)}px; top:${Math.round(rect.top - 2)}px; width:${Math.round(rect.width + 4)}px;` +
        ` height:${Math.round(rect.height + 4)}px; z-index:3000; background:#fc0`,
      on: { click: () => note('probe_click', { target: 'probe-overlay' }) } }));
  }

  // --- the operator's actions, taken from the server's queue ---
  const canApply = (change) => {
    switch (change.action) {
      case 'publish_by_hand': return !!document.querySelector("button[data-tid='publish-button']");
      case 'submit_quality_by_hand': return KIND === 'quality';
      case 'bind_product_by_hand': return !!document.getElementById('product-slot');
      case 'close_drawer': return !!page.drawer;
      default: return false;
    }
  };
  const waitUntil = async (test, ms) => {
    const end = Date.now() + ms;
    while (!test() && Date.now() < end) await sleep(50);
    return test();
  };
  const apply = async (change) => {
    const extra = Object.assign({}, change);
    delete extra.action;
    if (change.action === 'publish_by_hand') return doPublish('operator_publish_by_hand', extra);
    if (change.action === 'close_drawer') {
      journal('operator_close_drawer', extra);
      return { closed: closeDrawer() };
    }
    if (change.action === 'bind_product_by_hand') {
      bindProduct(change.product_id || '');
      journal('operator_bind_product_by_hand', extra);
      return { product_id: page.product.id };
    }
    if (change.action === 'submit_quality_by_hand') {
      if (!page.drawer || page.drawer.dataset.variant !== 'quality') openDrawer('quality');
      if (!page.videoId) {
        const bytes = new TextEncoder().encode('video chosen by hand ' + Date.now());
        await setFile(new File([bytes], 'by-hand.mp4', { type: 'video/mp4' }));
      }
      await waitUntil(() => page.uploadDone, 10000);
      journal('operator_submit_quality_by_hand', Object.assign(clickValues(), extra));
      showReceipt(change.english ? 'english' : 'ok');
      return { video_id: page.videoId };
    }
    return {};
  };
  let polling = false;
  const poll = async () => {
    if (polling) return;
    polling = true;
    try {
      const answer = await fetch('/__fake/state?region=' + encodeURIComponent(REGION), { cache: 'no-store' });
      const state = await answer.json();
      if (KIND === 'quality' && (S.quality_rows === null || S.quality_rows === undefined)) renderRows(state.model.rows || []);
      for (const item of state.pending || []) {
        if (!canApply(item.change)) continue;
        if (!post('/__fake/claim', { id: item.id }).claimed) continue;
        let result = {};
        try { result = await apply(item.change); } catch (error) { result = { error: String(error) }; }
        post('/__fake/done', { id: item.id, result });
      }
    } catch (error) {
      // The server went away between two polls; the next one tries again.
    } finally {
      polling = false;
    }
  };
  setInterval(poll, 200);
  window.addEventListener('resize', placeQualityOverlay);
  document.addEventListener('scroll', placeQualityOverlay, true);
  document.body.dataset.fakeReady = 'true';
})();
