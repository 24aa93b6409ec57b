// The about tab: the About view moved in for the desktop layout.
export default {
  id: "about",
  mount(page) {
    const view = document.getElementById("about-view");
    if (view) page.append(view);
  },
};
