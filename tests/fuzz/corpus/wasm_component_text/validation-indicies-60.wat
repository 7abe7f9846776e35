(component (component
    (core module $M (import "" "" (func)))
    (core module $E (func (export "")))
    (core instance $e (instantiate $E))
    (core instance (instantiate $M (with "" (instance $e))))
    (core instance (instantiate $M (with "" (instance 0))))
    (core instance (instantiate $M
      (with "" (instance (export "" (func $e ""))))))
  )
)
