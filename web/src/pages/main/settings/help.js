// The help tab's frame: the guide row; its help links are brand links (brand-links.js).
export default {
  id: "help",
  mount(page, { openGuide }) {
    page.addEventListener("click", (e) => {
      if (e.target.closest?.("[data-open-guide]")) openGuide();
    });
  },
};
